// axhost: plays the page's container for libKestiv.so.
//
//   axhost [--registry FILE] LIBRARY
//
// Loads LIBRARY, then reads commands from standard input, one per line, and answers each with one
// line on standard output: "ok ..." or "hr 0x........" (a failed HRESULT). What the library itself
// writes to standard output (the engine's "http ..." line) goes to standard error instead, so the
// replies stay one line each. Words are separated by
// blanks; a word in double quotes may hold blanks, \" and \\. --registry sets the registry file
// (KESTIV_REGISTRY) for this process and the library. Commands:
//   register | unregister            DllRegisterServer / DllUnregisterServer: "hr 0x........"
//   registry                         "ok " and the whole registry as one line of JSON
//   regset KEY NAME sz|dword VALUE   writes a value; regdel KEY deletes a key; regdeny KEY makes
//                                    writes at or below KEY fail
//   typelib CLASS [LCID]             the type library registered for CLASS, as JSON
//   getclass CLASS                   DllGetClassObject for IClassFactory: "hr ..." (released)
//   create CLASS                     a new control: "ok N"; CLASS is a class id or a ProgID
//   window N create|destroy          in-place activation (WM_CREATE) / close (WM_DESTROY)
//   verb N VERB                      IOleObject::DoVerb: "hr ..."
//   call N MEMBER [ARG...]           MEMBER is a name or #DISPID; ARG "text", null or a number;
//                                    "ok bstr \"...\"", "ok null", "ok long V", "ok void"
//   doc N MEMBER [LCID]              "ok \"name\" \"help\"" from the control's type information
//   miscstatus N | pages N           the control's status bits / its property pages' class ids
//   page CLASS                       a property page's title and dialog: "ok \"title\" ID"
//   persist N HEX|new                initialises control N from saved data (HEX: its bytes in
//                                    hexadecimal) or as new, then saves it back: "ok HEX"
//   release N                        the host's reference: "ok refs R"
//   canunload | unload               DllCanUnloadNow / unload the library when it may go
//   quit                             closes and releases what is left, then ends
#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "activex/Exports.h"
#include "platform/com/ControlRegistration.h"
#include "platform/com/Interfaces.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/TypeLib.h"
#include "platform/registry/Registry.h"

using kestiv::Registry;
using kestiv::RegistryTree;
using kestiv::RegistryValue;

namespace {

// Locale used when a command gives none, and always for name lookup and Invoke in call.
constexpr LCID english = 1033;

std::string json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Blank-separated words; "..." holds blanks, \" and \\. `quoted` says which words were quoted.
std::vector<std::string> words(const std::string& line, std::vector<bool>& quoted) {
    // A backslash inside quotes takes whatever character follows, not only " and \. A quoted word
    // with no closing quote runs to the end of the line. An empty "" still yields an empty word
    // flagged as quoted, e.g. `call 1 M "" 5` gives call, 1, M, an empty word and 5, flagged
    // false, false, false, true, false.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        const bool inQuotes = line[i] == '"';
        if (inQuotes) {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                word += line[i];
            }
            // Steps past the closing quote; text right after it, as in "ab"cd, starts a new word,
            // cd.
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
        }
        out.push_back(word);
        quoted.push_back(inQuotes);
    }
    return out;
}

std::string hr(HRESULT h) { return "hr " + hresultText(h); }

// Two lower-case digits per byte, for any range of char-sized values, e.g. bytes 0x0a 0xff give
// "0aff".
template <typename Bytes>
std::string hex(const Bytes& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        text += two;
    }
    return text;
}

// Pairs of hexadecimal digits; false for anything else.
bool fromHex(const std::string& text, std::vector<BYTE>& bytes) {
    // Bytes are appended to `bytes`, which is not cleared, and on failure part of them may already
    // be there; the only caller passes an empty vector and gives up on false.
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        bytes.push_back(BYTE(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

std::string valueJson(const RegistryValue& v) {
    if (v.type == kestiv::REG_SZ) return json(v.data);
    if (v.type == kestiv::REG_DWORD) {
        std::uint32_t d = 0;
        // DWORD data is read as up to four little-endian bytes, e.g. 01 02 00 00 gives 513;
        // shorter data just yields fewer bytes.
        for (size_t i = 0; i < 4 && i < v.data.size(); ++i) d |= std::uint32_t(static_cast<unsigned char>(v.data[i])) << (8 * i);
        return std::to_string(d);
    }
    // Any other value type is shown as a JSON string of its bytes in hexadecimal.
    return json(hex(v.data));
}

std::string registryJson() {
    std::string out = "{";
    Registry::read([&](const RegistryTree& tree) {
        for (const auto& [path, key] : tree.keys()) {
            // `out` starts as "{", so a size above one means a key was already written and needs a
            // separator.
            out += (out.size() > 1 ? ", " : "") + json(key.path) + ": {";
            bool first = true;
            for (const auto& [name, value] : key.values) {
                out += (first ? "" : ", ") + json(name) + ": " + valueJson(value);
                first = false;
            }
            out += "}";
        }
        // The read callback must return a registry status; this one reports success whatever it
        // found.
        return long(kestiv::ERROR_SUCCESS);
    });
    return out + "}";
}

std::string typeLibJson(const TypeLibDesc& lib) {
    std::string out = "{\"name\": " + json(lib.name) + ", \"help\": " + json(lib.help) + ", \"libid\": " +
                      json(guidText(lib.libid)) + ", \"version\": " +
                      json(std::to_string(lib.major) + "." + std::to_string(lib.minor)) +
                      ", \"lcid\": " + std::to_string(lib.lcid) + ", \"types\": [";
    for (size_t t = 0; t < lib.types.size(); ++t) {
        const TypeDesc& type = lib.types[t];
        out += std::string(t ? ", " : "") + "{\"name\": " + json(type.name) + ", \"kind\": " +
               json(type.kind == TypeDesc::CoClass ? "coclass" : "dispinterface") + ", \"guid\": " +
               json(guidText(type.guid)) + ", \"help\": " + json(type.help) + ", \"default\": " +
               json(type.defaultInterface) + ", \"source\": " + json(type.sourceInterface) + ", \"funcs\": [";
        for (size_t f = 0; f < type.funcs.size(); ++f) {
            const FuncDesc& fn = type.funcs[f];
            out += std::string(f ? ", " : "") + "{\"id\": " + std::to_string(fn.id) + ", \"name\": " + json(fn.name) +
                   ", \"help\": " + json(fn.help) + ", \"result\": " + json(vartypeName(fn.result)) + ", \"params\": [";
            for (size_t p = 0; p < fn.params.size(); ++p) {
                out += std::string(p ? ", " : "") + "[" + json(vartypeName(fn.params[p].type)) + ", " +
                       json(fn.params[p].name) + "]";
            }
            out += "]}";
        }
        out += "]}";
    }
    return out + "]}";
}

// A class id in registry form, or the class id registered for a ProgID.
bool classOf(const std::string& text, CLSID& clsid) {
    // Text that parses as a GUID is never looked up as a ProgID.
    return parseGuid(text, clsid) || SUCCEEDED(CLSIDFromProgID(text.c_str(), &clsid));
}

// Holds the library handle, its four entry points and the controls the host created, numbered from
// 1 in order of creation; numbers are never reused because lastNumber_ only grows.
class Host {
public:
    // Each entry point is found by name with dlsym; any that is missing stays null, ready() then
    // reports false, and main stops before running a command.
    explicit Host(void* library) : library_(library) {
        registerServer_ = entry<DllRegisterServerFunction>("DllRegisterServer");
        unregisterServer_ = entry<DllRegisterServerFunction>("DllUnregisterServer");
        getClassObject_ = entry<DllGetClassObjectFunction>("DllGetClassObject");
        canUnloadNow_ = entry<DllRegisterServerFunction>("DllCanUnloadNow");
    }

    bool ready() const { return registerServer_ && unregisterServer_ && getClassObject_ && canUnloadNow_; }

    // The reply to one command line; `quit` is set by "quit".
    std::string run(const std::string& line, bool& quit) {
        std::vector<bool> quoted;
        const std::vector<std::string> w = words(line, quoted);
        if (w.empty()) return "error empty command";
        const std::string& c = w[0];
        if (c == "quit") {
            quit = true;
            releaseAll();
            return "ok";
        }
        // Once unload has cleared library_, only commands whose name begins with "reg" get past
        // this check; all others answer "error unloaded".
        if (!library_ && c != "registry" && c.rfind("reg", 0) != 0) return "error unloaded";
        // A library-wide command with the wrong word count falls through to the control lookup,
        // e.g. "register x" answers "error no control x".
        if (c == "register" && w.size() == 1) return hr(registerServer_());
        if (c == "unregister" && w.size() == 1) return hr(unregisterServer_());
        if (c == "registry" && w.size() == 1) return "ok " + registryJson();
        if (c == "regset" && w.size() == 5) return regset(w);
        if (c == "regdel" && w.size() == 2) return registryEdit([&](RegistryTree& t) { return t.deleteTree(w[1]); });
        if (c == "regdeny" && w.size() == 2) return registryEdit([&](RegistryTree& t) { return t.denyWrites(w[1]); });
        if (c == "typelib" && (w.size() == 2 || w.size() == 3)) return typelib(w);
        if (c == "getclass" && w.size() == 2) return getclass(w[1]);
        if (c == "create" && w.size() == 2) return create(w[1]);
        if (c == "page" && w.size() == 2) return page(w[1]);
        if (c == "canunload" && w.size() == 1) return hr(canUnloadNow_());
        if (c == "unload" && w.size() == 1) return unload();
        if (w.size() < 2) return "error unknown command";
        // atoi turns a word that is not a number into 0, and 0 never names a control because
        // numbering starts at 1.
        IDispatch* control = object(w[1]);
        if (!control) return "error no control " + w[1];
        if (c == "window" && w.size() == 3) return window(control, w[2]);
        if (c == "verb" && w.size() == 3) return withOle(control, [&](IOleObject& o) { return hr(o.DoVerb(std::atoi(w[2].c_str()))); });
        if (c == "call" && w.size() >= 3) return call(control, w, quoted);
        if (c == "doc" && (w.size() == 3 || w.size() == 4)) return doc(control, w);
        if (c == "miscstatus" && w.size() == 2) return miscstatus(control);
        if (c == "pages" && w.size() == 2) return pages(control);
        if (c == "persist" && w.size() == 3) return persist(control, w[2]);
        // release is looked up only after object() has found the number, so release() itself never
        // sees an unknown one.
        if (c == "release" && w.size() == 2) return release(w[1]);
        return "error unknown command";
    }

    // Each control is closed without saving, and the reply is dropped, before the host's reference
    // goes; a control without IOleObject is only released.
    void releaseAll() {
        for (auto& [n, control] : controls_) {
            withOle(control, [](IOleObject& o) { return hr(o.Close(OLECLOSE_NOSAVE)); });
            control->Release();
        }
        controls_.clear();
    }

private:
    template <typename F>
    F entry(const char* name) {
        return reinterpret_cast<F>(::dlsym(library_, name));
    }

    IDispatch* object(const std::string& number) {
        auto it = controls_.find(std::atoi(number.c_str()));
        return it == controls_.end() ? nullptr : it->second;
    }

    template <typename Edit>
    std::string registryEdit(Edit edit) {
        // Registry::update runs the edit and returns its status; any value but ERROR_SUCCESS is
        // reported as its number.
        const long r = Registry::update(edit);
        return r == kestiv::ERROR_SUCCESS ? "ok" : "error registry " + std::to_string(r);
    }

    // The type word picks the value. "sz" stores the text, and "dword" parses it with strtoul base
    // 0, so 16, 0x10 and 020 all give 16. Any other word is taken as a numeric type code stored
    // with the raw text, e.g. "regset K N 3 abc" gives type 3 with data "abc".
    std::string regset(const std::vector<std::string>& w) {
        RegistryValue v = RegistryValue::text(w[4]);
        if (w[3] == "dword") {
            v = RegistryValue::dword(std::uint32_t(std::strtoul(w[4].c_str(), nullptr, 0)));
        } else if (w[3] != "sz") {
            v = RegistryValue{std::uint32_t(std::strtoul(w[3].c_str(), nullptr, 0)), w[4]};
        }
        return registryEdit([&](RegistryTree& t) { return t.setValue(w[1], w[2], v); });
    }

    std::string typelib(const std::vector<std::string>& w) {
        CLSID clsid;
        if (!classOf(w[1], clsid)) return hr(REGDB_E_CLASSNOTREG);
        RegistryValue lib, version;
        const std::string key = "HKEY_CLASSES_ROOT\\CLSID\\" + guidText(clsid);
        GUID libid;
        // Reads the default values of the class's TypeLib and Version subkeys; the callback
        // returns only the Version query's status.
        Registry::read([&](const RegistryTree& t) {
            t.queryValue(key + "\\TypeLib", "", lib);
            return t.queryValue(key + "\\Version", "", version);
        });
        const size_t dot = version.data.find('.');
        if (!parseGuid(lib.data, libid) || dot == std::string::npos) return hr(TYPE_E_LIBNOTREGISTERED);
        TypeLibDesc desc;
        // A version such as "1.0" is split at its first dot into major 1 and minor 0.
        const LCID lcid = w.size() == 3 ? LCID(std::strtoul(w[2].c_str(), nullptr, 0)) : english;
        const HRESULT h = LoadRegTypeLib(libid, WORD(std::atoi(version.data.c_str())),
                                         WORD(std::atoi(version.data.c_str() + dot + 1)), lcid, desc);
        return FAILED(h) ? hr(h) : "ok " + typeLibJson(desc);
    }

    // Resolves the class id or ProgID, then asks the library's DllGetClassObject for an
    // IClassFactory.
    HRESULT factory(const std::string& name, IClassFactory** f) {
        CLSID clsid;
        if (!classOf(name, clsid)) return REGDB_E_CLASSNOTREG;
        return getClassObject_(clsid, IID_IClassFactory, reinterpret_cast<void**>(f));
    }

    std::string getclass(const std::string& name) {
        IClassFactory* f = nullptr;
        const HRESULT h = factory(name, &f);
        // Only the HRESULT is reported; a factory obtained on the way is released at once.
        if (f) f->Release();
        return hr(h);
    }

    std::string create(const std::string& name) {
        IClassFactory* f = nullptr;
        HRESULT h = factory(name, &f);
        if (FAILED(h)) return hr(h);
        IDispatch* control = nullptr;
        // The factory is released whether or not creation worked; on success the control's
        // reference passes to controls_.
        h = f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&control));
        f->Release();
        if (FAILED(h)) return hr(h);
        controls_[++lastNumber_] = control;
        return "ok " + std::to_string(lastNumber_);
    }

    std::string page(const std::string& name) {
        IClassFactory* f = nullptr;
        HRESULT h = factory(name, &f);
        if (FAILED(h)) return hr(h);
        IPropertyPage* p = nullptr;
        h = f->CreateInstance(nullptr, IID_IPropertyPage, reinterpret_cast<void**>(&p));
        f->Release();
        if (FAILED(h)) return hr(h);
        PROPPAGEINFO info{};
        // The page is released before the reply is built; its title string is then owned by the
        // BStr.
        h = p->GetPageInfo(&info);
        p->Release();
        BStr title(info.pszTitle);
        return FAILED(h) ? hr(h) : "ok " + json(title.utf8()) + " " + std::to_string(info.dialogId);
    }

    // Borrows IOleObject for a single action and releases it afterwards; if QueryInterface fails,
    // its HRESULT becomes the reply and the action never runs.
    template <typename Action>
    std::string withOle(IDispatch* control, Action action) {
        IOleObject* ole = nullptr;
        const HRESULT h = control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole));
        if (FAILED(h)) return hr(h);
        std::string reply = action(*ole);
        ole->Release();
        return reply;
    }

    std::string window(IDispatch* control, const std::string& what) {
        if (what == "create") return withOle(control, [](IOleObject& o) { return hr(o.DoVerb(OLEIVERB_INPLACEACTIVATE)); });
        if (what == "destroy") return withOle(control, [](IOleObject& o) { return hr(o.Close(OLECLOSE_NOSAVE)); });
        return "error window create|destroy";
    }

    HRESULT memberId(IDispatch* control, const std::string& member, DISPID& id) {
        // "#5" gives DISPID 5 with no lookup; "#abc" gives 0 through atoi.
        if (!member.empty() && member[0] == '#') {
            id = DISPID(std::atoi(member.c_str() + 1));
            return S_OK;
        }
        BStr name(bstrFromUtf8(member));
        const OLECHAR* names[] = {name.get()};
        return control->GetIDsOfNames(IID_NULL, names, 1, english, &id);
    }

    std::string call(IDispatch* control, const std::vector<std::string>& w, const std::vector<bool>& quoted) {
        DISPID id = 0;
        HRESULT h = memberId(control, w[2], id);
        if (FAILED(h)) return hr(h);
        const size_t count = w.size() - 3;
        std::vector<VARIANT> args(count);
        for (size_t i = 0; i < count; ++i) {
            // DISPPARAMS holds the last argument first, so `call 1 M "x" 7` puts VT_I4 7 in
            // args[0] and the BSTR "x" in args[1].
            VARIANT& v = args[count - 1 - i];  // last argument first
            VariantInit(&v);
            const std::string& a = w[3 + i];
            // A quoted word is always a string, so "null" in quotes is the text null, while a bare
            // null is a null BSTR; a bare word that is not a number becomes 0.
            if (quoted[3 + i]) {
                v.vt = VT_BSTR, v.bstrVal = bstrFromUtf8(a);
            } else if (a == "null") {
                v.vt = VT_BSTR, v.bstrVal = nullptr;
            } else {
                v.vt = VT_I4, v.lVal = LONG(std::strtol(a.c_str(), nullptr, 10));
            }
        }
        DISPPARAMS params{args.data(), nullptr, UINT(count), 0};
        VARIANT result;
        VariantInit(&result);
        // Every call is invoked as a method, with no property get or put.
        h = control->Invoke(id, IID_NULL, english, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        for (VARIANT& v : args) VariantClear(&v);
        if (FAILED(h)) return hr(h);
        std::string reply = "ok void";
        // A result of any type other than VT_I4 or VT_BSTR is reported as "ok void".
        if (result.vt == VT_I4) reply = "ok long " + std::to_string(result.lVal);
        if (result.vt == VT_BSTR) reply = result.bstrVal ? "ok bstr " + json(utf8FromBstr(result.bstrVal)) : "ok null";
        VariantClear(&result);
        return reply;
    }

    std::string doc(IDispatch* control, const std::vector<std::string>& w) {
        const LCID lcid = w.size() == 4 ? LCID(std::strtoul(w[3].c_str(), nullptr, 0)) : english;
        ITypeInfo* info = nullptr;
        HRESULT h = control->GetTypeInfo(0, lcid, &info);
        if (FAILED(h)) return hr(h);
        BStr name(bstrFromUtf8(w[2]));
        const OLECHAR* names[] = {name.get()};
        DISPID id = MEMBERID_NIL;
        // "-" skips the name lookup and passes MEMBERID_NIL to GetDocumentation.
        if (w[2] != "-") h = info->GetIDsOfNames(names, 1, &id);
        BSTR found = nullptr, help = nullptr;
        if (SUCCEEDED(h)) h = info->GetDocumentation(id, &found, &help);
        info->Release();
        BStr n(found), d(help);
        return FAILED(h) ? hr(h) : "ok " + json(n.utf8()) + " " + json(d.utf8());
    }

    std::string miscstatus(IDispatch* control) {
        return withOle(control, [](IOleObject& o) {
            DWORD status = 0;
            const HRESULT h = o.GetMiscStatus(DVASPECT_CONTENT, &status);
            char text[16];
            // The status bits are printed as eight upper-case hexadecimal digits.
            std::snprintf(text, sizeof text, "0x%08X", unsigned(status));
            return FAILED(h) ? hr(h) : "ok " + std::string(text);
        });
    }

    std::string pages(IDispatch* control) {
        ISpecifyPropertyPages* s = nullptr;
        HRESULT h = control->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&s));
        if (FAILED(h)) return hr(h);
        CAUUID ids{0, nullptr};
        h = s->GetPages(&ids);
        s->Release();
        if (FAILED(h)) return hr(h);
        std::string reply = "ok";
        // Class ids are joined with single spaces, and a control with no pages answers a bare
        // "ok"; the array is then freed with CoTaskMemFree.
        for (ULONG i = 0; i < ids.cElems; ++i) reply += " " + guidText(ids.pElems[i]);
        CoTaskMemFree(ids.pElems);
        return reply;
    }

    // Loads (or initialises) the control through IPersistStreamInit and saves it back.
    std::string persist(IDispatch* control, const std::string& data) {
        std::vector<BYTE> bytes;
        // The hexadecimal is checked before the control is touched, so bad data never reaches it.
        if (data != "new" && !fromHex(data, bytes)) return "error not hexadecimal";
        IPersistStreamInit* p = nullptr;
        HRESULT h = control->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&p));
        if (FAILED(h)) return hr(h);
        if (data == "new") {
            h = p->InitNew();
        } else {
            // The host takes a reference before handing the stream to Load and drops it
            // afterwards; the output stream below is handled the same way.
            auto* in = new MemoryStream(std::move(bytes));
            in->AddRef();
            h = p->Load(in);
            in->Release();
        }
        std::string reply = hr(h);
        if (SUCCEEDED(h)) {
            auto* out = new MemoryStream;
            out->AddRef();
            // TRUE asks the control to clear its dirty flag once the save succeeds.
            h = p->Save(out, TRUE);
            reply = FAILED(h) ? hr(h) : "ok " + hex(out->bytes());
            out->Release();
        }
        p->Release();
        return reply;
    }

    std::string release(const std::string& number) {
        auto it = controls_.find(std::atoi(number.c_str()));
        const ULONG left = it->second->Release();
        // The entry is erased whatever count Release returns, so a control still held elsewhere
        // can no longer be named.
        controls_.erase(it);
        return "ok refs " + std::to_string(left);
    }

    std::string unload() {
        const HRESULT h = canUnloadNow_();
        // Only S_OK allows unloading; S_FALSE is a success code but keeps the library loaded.
        if (h != S_OK) return hr(h);
        ::dlclose(library_);
        library_ = nullptr;
        return "ok";
    }

    void* library_;
    DllRegisterServerFunction registerServer_ = nullptr;
    DllRegisterServerFunction unregisterServer_ = nullptr;
    DllGetClassObjectFunction getClassObject_ = nullptr;
    DllRegisterServerFunction canUnloadNow_ = nullptr;
    std::map<int, IDispatch*> controls_;
    int lastNumber_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --registry is recognised only as the first of exactly three arguments, and it is set before
    // dlopen so the library's registry calls use the same file.
    if (args.size() == 3 && args[0] == "--registry") {
        ::setenv("KESTIV_REGISTRY", args[1].c_str(), 1);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: axhost [--registry FILE] LIBRARY\n");
        return 2;
    }
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here with dlerror's text
    // rather than at first use.
    void* library = ::dlopen(args[0].c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "axhost: %s\n", ::dlerror());
        return 2;
    }
    Host host(library);
    if (!host.ready()) {
        std::fprintf(stderr, "axhost: the library lacks an entry point\n");
        return 2;
    }
    // Replies go to the original standard output; the process's own goes to standard error.
    std::fflush(stdout);
    // The reply stream gets a copy of the original standard output, and standard error then takes
    // fd 1. The library's writes to standard output therefore go to standard error, and the fflush
    // above sends anything already buffered to the original output before the swap.
    const int replyFd = ::dup(1);
    FILE* replies = replyFd < 0 ? nullptr : ::fdopen(replyFd, "w");
    if (!replies || ::dup2(2, 1) < 0) return 2;
    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line)) {
        std::fprintf(replies, "%s\n", host.run(line, quit).c_str());
        std::fflush(replies);
    }
    // When input ends without quit, the remaining controls are still closed and released.
    if (!quit) host.releaseAll();
    std::fclose(replies);
    return 0;
}
