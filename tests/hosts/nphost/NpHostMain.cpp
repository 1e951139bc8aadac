// nphost: plays the browser for the plug-in. Loads the library, hands it a browser function table
// and runs commands from standard input, one per line, answering each with one line on standard
// output (what the plug-in itself prints there goes to standard error). Between commands it
// streams the URLs the plug-in fetched (NPN_GetURL) into the plug-in.
//
// Usage: nphost LIBRARY [--major N] [--minor N] [--piece N] [--seed N]
//   --major/--minor: the interface version the browser claims (default 0.27)
//   --piece: the most bytes one NPP_Write gets (default 4096); --seed: vary pieces from 1 to --piece
//
// Commands (ID names an instance; "null" passes a null instance where the command says so):
//   entrypoints [null]       NP_GetEntryPoints -> "<err> <table>"
//   initialize [null]        NP_Initialize     -> "<err> <table>"
//   shutdown                 NP_Shutdown       -> "<err>"
//   table                    the plug-in table -> "<table>"
//   new ID|null [NAME[=VALUE]]...   NPP_New (a NAME without "=" has no value) -> "<err>"
//   destroy ID|null [keep]   ends the instance's fetches, NPP_Destroy, then invalidates its objects
//                            (not with keep) -> "<err>"
//   getvalue ID|null N       NPP_GetValue(N) -> "<err>", then the text (1, 2) or object|null (15, released)
//   object ID                NPP_GetValue(scriptable object), kept as ID's object -> "<err> object|null"
//   release ID               releases ID's object -> "ok"
//   invoke ID NAME [ARG]...  -> "true <variant>" | "false" | "false exception <text>"
//   invokedefault ID [ARG]... get ID NAME   set ID NAME VALUE   remove ID NAME (same replies)
//   hasmethod ID NAME   hasproperty ID NAME   -> "true" | "false"
//   print ID|null MODE       NPP_Print -> "pluginPrinted=<0|1>"
//   setwindow ID             NPP_SetWindow -> "<err>"
//   newstream ID|null [TEXT] a stream nobody asked for: NPP_NewStream, TEXT offered through
//                            NPP_WriteReady / NPP_Write, NPP_DestroyStream
//                            -> "<err> stype=<type>" [" written=<what NPP_Write took>"]
//   values ID                what the plug-in set with NPN_SetValue -> "<var>=<value>..."
//   geturl accept|refuse     how NPN_GetURL and NPN_GetURLNotify answer from now on -> "ok"
//   fetches [SECONDS [COUNTER N]]  streams fetches until none is left, COUNTER (started,
//                            writeReadyZero, endedByPlugin) reaches N, or SECONDS pass -> "active=N ..."
//   memory   fds   threads   browser memory blocks, open descriptors, threads -> a number
//   quit                     destroys what is left and exits (1 when browser memory leaked)
// ARG and VALUE: "text" (\" \\ \n \xHH escapes), an integer, a number with a ".", true, false,
// null or void.
#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Browser.h"
#include "Fetcher.h"

namespace nphost {
namespace {

struct Instance {
    std::unique_ptr<NPP_t> npp;
    NPObject* object = nullptr;
};

struct Host {
    void* library = nullptr;
    NP_GetEntryPointsFunc getEntryPoints = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    int major = 0, minor = 27;
    std::map<std::string, Instance> instances;
    std::unique_ptr<Fetcher> fetcher;
    NPPluginFuncs& plugin = Browser::get().plugin;
};

// Markers the host leaves in the plug-in table, to see which entries the plug-in left alone.
void hostUrlNotify(NPP, const char*, NPReason, void*) {}
NPError hostSetValue(NPP, NPNVariable, void*) { return NPERR_NO_ERROR; }
int hostJavaClass;

// Splits a command line into words; a quoted word keeps blanks and escapes.
bool tokenize(const std::string& line, std::vector<std::string>& words, std::vector<bool>& quoted) {
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] != '"') {
            while (i < line.size() && line[i] != ' ') word += line[i++];
            words.push_back(word);
            quoted.push_back(false);
            continue;
        }
        for (++i;; ++i) {
            if (i >= line.size()) return false;
            char c = line[i];
            if (c == '"') break;
            if (c == '\\') {
                if (++i >= line.size()) return false;
                c = line[i];
                if (c == 'n') {
                    c = '\n';
                } else if (c == 'x') {
                    if (i + 2 >= line.size()) return false;
                    c = char(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                }
            }
            word += c;
        }
        ++i;
        words.push_back(word);
        quoted.push_back(true);
    }
    return true;
}

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// A variant from a word; strings point into `word`, which must outlive the variant.
bool toVariant(const std::string& word, bool wasQuoted, NPVariant& v) {
    if (wasQuoted) {
        setString(v, word.data(), uint32_t(word.size()));
    } else if (word == "true" || word == "false") {
        v.type = NPVariantType_Bool;
        v.value.boolValue = word == "true";
    } else if (word == "null") {
        setNull(v);
    } else if (word == "void") {
        setVoid(v);
    } else if (word.find('.') != std::string::npos) {
        v.type = NPVariantType_Double;
        v.value.doubleValue = std::strtod(word.c_str(), nullptr);
    } else {
        char* end = nullptr;
        const long value = std::strtol(word.c_str(), &end, 10);
        if (word.empty() || *end) return false;
        setInt32(v, int32_t(value));
    }
    return true;
}

std::string describe(const NPVariant& v) {
    switch (v.type) {
        case NPVariantType_Void:
            return "void";
        case NPVariantType_Null:
            return "null";
        case NPVariantType_Bool:
            return v.value.boolValue ? "bool true" : "bool false";
        case NPVariantType_Int32:
            return "int " + std::to_string(v.value.intValue);
        case NPVariantType_Double:
            return "double " + std::to_string(v.value.doubleValue);
        case NPVariantType_String:
            return "string " + quote(std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length));
        case NPVariantType_Object:
            return "object";
    }
    return "unknown";
}

std::string tableText(const NPPluginFuncs& t) {
    auto entry = [](const char* name, const void* p, const void* hostMarker = nullptr) {
        return std::string(" ") + name + "=" + (!p ? "null" : p == hostMarker ? "host" : "set");
    };
    return "version=" + std::to_string(t.version) + " size=" + std::to_string(t.size) + entry("newp", (void*)t.newp) +
           entry("destroy", (void*)t.destroy) + entry("setwindow", (void*)t.setwindow) +
           entry("newstream", (void*)t.newstream) + entry("destroystream", (void*)t.destroystream) +
           entry("asfile", (void*)t.asfile) + entry("writeready", (void*)t.writeready) +
           entry("write", (void*)t.write) + entry("print", (void*)t.print) + entry("event", (void*)t.event) +
           entry("urlnotify", (void*)t.urlnotify, (void*)hostUrlNotify) +
           entry("javaClass", t.javaClass, &hostJavaClass) + entry("getvalue", (void*)t.getvalue) +
           entry("setvalue", (void*)t.setvalue, (void*)hostSetValue);
}

int countEntries(const char* directory) {
    DIR* d = opendir(directory);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - (std::strcmp(directory, "/proc/self/fd") == 0);  // the directory's own descriptor
}

// Runs the fetches, without reading commands, until none is left, `done()` holds or `seconds`
// have passed.
template <typename Done>
void runFetches(Host& h, double seconds, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (h.fetcher->active() > 0 && !done() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        int timeout = -1;
        h.fetcher->pollSet(fds, timeout);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (timeout < 0 || timeout > left) timeout = int(std::max<long long>(left, 0));
        ::poll(fds.data(), fds.size(), timeout);
        h.fetcher->step();
    }
}

class Commands {
public:
    explicit Commands(Host& h) : h(h), browser(Browser::get()) {}

    std::string run(const std::vector<std::string>& w, const std::vector<bool>& q);

private:
    NPP npp(const std::string& id) {
        auto found = h.instances.find(id);
        return found == h.instances.end() ? nullptr : found->second.npp.get();
    }
    NPObject* object(const std::string& id) {
        auto found = h.instances.find(id);
        return found == h.instances.end() ? nullptr : found->second.object;
    }
    std::string callResult(bool ok, NPVariant* result);
    std::string newInstance(const std::vector<std::string>& w);
    std::string destroy(const std::string& id, bool keep);
    std::string scripting(const std::vector<std::string>& w, const std::vector<bool>& q);

    Host& h;
    Browser& browser;
};

std::string Commands::callResult(bool ok, NPVariant* result) {
    const std::string exception = browser.takeException();
    std::string reply = ok ? "true" : "false";
    if (ok && result) reply += " " + describe(*result);
    if (result) Browser::releaseVariantValue(result);
    if (!exception.empty()) reply += " exception " + quote(exception);
    return reply;
}

std::string Commands::newInstance(const std::vector<std::string>& w) {
    std::vector<std::string> names, values;
    std::vector<bool> hasValue;
    for (size_t i = 2; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        names.push_back(w[i].substr(0, eq));
        values.push_back(eq == std::string::npos ? "" : w[i].substr(eq + 1));
        hasValue.push_back(eq != std::string::npos);
    }
    std::vector<char*> argn, argv;
    for (size_t i = 0; i < names.size(); ++i) {
        argn.push_back(names[i].data());
        argv.push_back(hasValue[i] ? values[i].data() : nullptr);
    }
    char mime[] = "application/x-kestiv-core-plugin";
    NPP instance = nullptr;
    std::unique_ptr<NPP_t> created;
    if (w[1] != "null") {
        if (h.instances.count(w[1])) return "error: instance exists";
        created = std::make_unique<NPP_t>();
        instance = created.get();
    }
    const NPError result =
        h.plugin.newp(mime, instance, NP_EMBED, int16_t(names.size()), argn.data(), argv.data(), nullptr);
    if (result == NPERR_NO_ERROR && created) h.instances[w[1]].npp = std::move(created);
    return std::to_string(result);
}

std::string Commands::destroy(const std::string& id, bool keep) {
    if (id == "null") return std::to_string(h.plugin.destroy(nullptr, nullptr));
    auto found = h.instances.find(id);
    if (found == h.instances.end()) return "error: no such instance";
    NPP instance = found->second.npp.get();
    h.fetcher->endInstance(instance);
    const NPError result = h.plugin.destroy(instance, nullptr);
    browser.forgetInstanceObjects(instance, !keep);
    browser.values.erase(instance);
    if (found->second.object) {
        // The element's script object outlives it (script may hold it); it is kept under a new name,
        // releasing the one kept there before.
        NPObject*& kept = h.instances["~" + id].object;
        if (kept) Browser::releaseObject(kept);
        kept = found->second.object;
    }
    h.instances.erase(found);
    return std::to_string(result);
}

std::string Commands::scripting(const std::vector<std::string>& w, const std::vector<bool>& q) {
    const std::string& verb = w[0];
    NPObject* o = w.size() > 1 ? object(w[1]) : nullptr;
    if (!o) return "error: no object";
    NPClass* c = o->_class;
    const size_t firstArg = verb == "invokedefault" ? 2 : 3;
    if (verb != "invokedefault" && w.size() < 3) return "error: name missing";
    const NPIdentifier name = verb == "invokedefault" ? nullptr : Browser::stringIdentifier(w[2].c_str());
    std::vector<NPVariant> args;
    for (size_t i = firstArg; i < w.size(); ++i) {
        NPVariant v;
        if (!toVariant(w[i], q[i], v)) return "error: bad value " + w[i];
        args.push_back(v);
    }
    NPVariant result;
    setVoid(result);
    if (verb == "hasmethod") return c->hasMethod(o, name) ? "true" : "false";
    if (verb == "hasproperty") return c->hasProperty(o, name) ? "true" : "false";
    if (verb == "invoke") return callResult(c->invoke(o, name, args.data(), uint32_t(args.size()), &result), &result);
    if (verb == "invokedefault")
        return callResult(c->invokeDefault(o, args.data(), uint32_t(args.size()), &result), &result);
    if (verb == "get") return callResult(c->getProperty(o, name, &result), &result);
    if (verb == "remove") return callResult(c->removeProperty(o, name), nullptr);
    if (args.size() != 1) return "error: set takes one value";
    return callResult(c->setProperty(o, name, &args[0]), nullptr);
}

std::string Commands::run(const std::vector<std::string>& w, const std::vector<bool>& q) {
    const std::string& verb = w[0];
    const std::string arg = w.size() > 1 ? w[1] : "";
    if (verb == "entrypoints") {
        if (arg == "null") return std::to_string(h.getEntryPoints(nullptr));
        h.plugin = NPPluginFuncs{};
        h.plugin.size = sizeof h.plugin;
        h.plugin.urlnotify = hostUrlNotify;
        h.plugin.javaClass = &hostJavaClass;
        h.plugin.setvalue = hostSetValue;
        const NPError result = h.getEntryPoints(&h.plugin);
        return std::to_string(result) + " " + tableText(h.plugin);
    }
    if (verb == "initialize") {
        if (arg == "null") return std::to_string(h.initialize(nullptr));
        const NPError result = h.initialize(browser.table(h.major, h.minor));
        return std::to_string(result) + " " + tableText(h.plugin);
    }
    if (verb == "shutdown") return std::to_string(h.shutdown());
    if (verb == "table") return tableText(h.plugin);
    if (verb == "new" && w.size() > 1) return newInstance(w);
    if (verb == "destroy" && w.size() > 1) return destroy(arg, w.size() > 2 && w[2] == "keep");
    if (verb == "getvalue" && w.size() > 2) {
        void* value = nullptr;
        const int variable = std::atoi(w[2].c_str());
        const NPError result = h.plugin.getvalue(arg == "null" ? nullptr : npp(arg), NPPVariable(variable), &value);
        std::string reply = std::to_string(result);
        if (result != NPERR_NO_ERROR) return reply;
        if (variable == NPPVpluginScriptableNPObject) {
            if (value) Browser::releaseObject(static_cast<NPObject*>(value));
            return reply + (value ? " object" : " null");
        }
        return value ? reply + " " + quote(static_cast<const char*>(value)) : reply;
    }
    if (verb == "object" && w.size() > 1) {
        if (!npp(arg)) return "error: no such instance";
        NPObject* o = nullptr;
        const NPError result = h.plugin.getvalue(npp(arg), NPPVpluginScriptableNPObject, &o);
        Instance& i = h.instances[arg];
        if (i.object) Browser::releaseObject(i.object);
        i.object = o;
        return std::to_string(result) + (o ? " object" : " null");
    }
    if (verb == "release" && w.size() > 1) {
        auto found = h.instances.find(arg);
        if (found == h.instances.end() || !found->second.object) return "error: no object";
        Browser::releaseObject(found->second.object);
        found->second.object = nullptr;
        if (!found->second.npp) h.instances.erase(found);
        return "ok";
    }
    if (verb == "invoke" || verb == "invokedefault" || verb == "get" || verb == "set" || verb == "remove" ||
        verb == "hasmethod" || verb == "hasproperty")
        return scripting(w, q);
    if (verb == "print" && w.size() > 2) {
        NPPrint print{};
        print.mode = uint16_t(std::atoi(w[2].c_str()));
        print.print.fullPrint.pluginPrinted = true;
        h.plugin.print(arg == "null" ? nullptr : npp(arg), &print);
        return "pluginPrinted=" + std::to_string(int(print.print.fullPrint.pluginPrinted));
    }
    if (verb == "setwindow" && w.size() > 1) {
        NPWindow window{};
        return std::to_string(h.plugin.setwindow(npp(arg), &window));
    }
    if (verb == "newstream" && w.size() > 1) {
        NPStream stream{};
        stream.url = "http://127.0.0.1/unasked";
        uint16_t type = NP_NORMAL;
        char mime[] = "application/octet-stream";
        const NPError result = h.plugin.newstream(arg == "null" ? nullptr : npp(arg), mime, &stream, false, &type);
        std::string reply = std::to_string(result) + " stype=" + std::to_string(type);
        if (result != NPERR_NO_ERROR) return reply;
        if (w.size() > 2) {
            std::string text = w[2];
            const int32_t ready = h.plugin.writeready(npp(arg), &stream);
            const int32_t offered = std::min(ready, int32_t(text.size()));
            const int32_t written = ready > 0 ? h.plugin.write(npp(arg), &stream, 0, offered, text.data()) : 0;
            reply += " written=" + std::to_string(written);
        }
        h.plugin.destroystream(npp(arg), &stream, NPRES_DONE);
        return reply;
    }
    if (verb == "values" && w.size() > 1) {
        std::string reply;
        for (auto& [variable, value] : browser.values[npp(arg)])
            reply += (reply.empty() ? "" : " ") + std::to_string(variable) + "=" + std::to_string(value);
        return reply.empty() ? "none" : reply;
    }
    if (verb == "geturl" && w.size() > 1) {
        browser.refuseGetUrl = arg == "refuse";
        return "ok";
    }
    if (verb == "fetches") {
        const Fetcher& f = *h.fetcher;
        const int* counter = w.size() > 3 && w[2] == "started"          ? &f.streamsStarted
                             : w.size() > 3 && w[2] == "writeReadyZero" ? &f.writeReadyZero
                             : w.size() > 3 && w[2] == "endedByPlugin"  ? &f.endedByPlugin
                                                                        : nullptr;
        const int target = w.size() > 3 ? std::atoi(w[3].c_str()) : 0;
        if (w.size() > 2 && !counter) return "error: unknown counter";
        runFetches(h, w.size() > 1 ? std::atof(arg.c_str()) : 0, [&] { return counter && *counter >= target; });
        return "active=" + std::to_string(f.active()) + " started=" + std::to_string(f.streamsStarted) +
               " delivered=" + std::to_string(f.delivered) + " writeReadyZero=" + std::to_string(f.writeReadyZero) +
               " endedByPlugin=" + std::to_string(f.endedByPlugin);
    }
    if (verb == "memory") return std::to_string(browser.outstanding());
    if (verb == "fds") return std::to_string(countEntries("/proc/self/fd"));
    if (verb == "threads") return std::to_string(countEntries("/proc/self/task"));
    return "error: unknown command";
}

// What a browser does when it closes: ends every element and the library.
void closeAll(Host& h) {
    Commands commands(h);
    std::vector<std::string> ids;
    for (auto& [id, instance] : h.instances)
        if (instance.npp) ids.push_back(id);
    for (const std::string& id : ids) commands.run({"destroy", id}, {false, false});
    for (auto& [id, instance] : h.instances)
        if (instance.object) Browser::releaseObject(instance.object);
    h.instances.clear();
}

int usage() {
    std::fprintf(stderr, "usage: nphost LIBRARY [--major N] [--minor N] [--piece N] [--seed N]\n");
    return 2;
}

}  // namespace
}  // namespace nphost

int main(int argc, char** argv) {
    using namespace nphost;
    if (argc < 2) return usage();
    Host h;
    int piece = 4096;
    uint32_t seed = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--major") h.major = value;
        else if (option == "--minor") h.minor = value;
        else if (option == "--piece") piece = value;
        else if (option == "--seed") seed = uint32_t(value);
        else return usage();
    }
    h.library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!h.library) {
        std::fprintf(stderr, "nphost: %s\n", dlerror());
        return 1;
    }
    h.getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(h.library, "NP_GetEntryPoints"));
    h.initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(h.library, "NP_Initialize"));
    h.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(h.library, "NP_Shutdown"));
    if (!h.getEntryPoints || !h.initialize || !h.shutdown) {
        std::fprintf(stderr, "nphost: the library lacks an entry point\n");
        return 1;
    }
    h.fetcher = std::make_unique<Fetcher>(h.plugin, piece, seed);
    Browser::get().fetcher = h.fetcher.get();
    // Replies keep standard output to themselves: what the plug-in writes there goes to standard
    // error instead.
    std::fflush(stdout);
    FILE* replies = fdopen(dup(STDOUT_FILENO), "w");
    if (!replies || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    std::setvbuf(replies, nullptr, _IOLBF, 0);

    Commands commands(h);
    std::string input;
    bool open = true;
    while (open) {
        size_t newline;
        while ((newline = input.find('\n')) != std::string::npos) {
            const std::string line = input.substr(0, newline);
            input.erase(0, newline + 1);
            std::vector<std::string> words;
            std::vector<bool> quoted;
            if (!tokenize(line, words, quoted)) {
                std::fprintf(replies, "error: bad quoting\n");
                continue;
            }
            if (words.empty()) continue;
            if (words[0] == "quit") {
                open = false;
                break;
            }
            std::fprintf(replies, "%s\n", commands.run(words, quoted).c_str());
        }
        if (!open) break;
        std::vector<pollfd> fds{pollfd{STDIN_FILENO, POLLIN, 0}};
        int timeout = -1;
        h.fetcher->pollSet(fds, timeout);
        ::poll(fds.data(), fds.size(), timeout);
        if (fds[0].revents) {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) open = false;
            else input.append(buffer, size_t(n));
        }
        h.fetcher->step();
    }
    closeAll(h);
    h.fetcher.reset();
    Browser::get().fetcher = nullptr;
    const size_t leaked = Browser::get().outstanding();
    std::fprintf(replies, "bye memory=%zu\n", leaked);
    std::fclose(replies);
    return leaked == 0 ? 0 : 1;
}
