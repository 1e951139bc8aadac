// The registry file: keys and values, write rules, the file form and its bounds, and the Win32
// read of one value with a size bound.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry/Registry.h"
#include "platform/registry/WinReg.h"
#include "support/TempRegistry.h"

namespace kestiv {
namespace {

const std::string player = "HKEY_LOCAL_MACHINE\\Software\\Kestiv\\Player";

// The file is read whole in binary mode, so comparisons catch any change to its bytes, line
// endings included. A missing file reads as empty.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RegistryTreeTest, KeysValuesAndWriteRules) {
    RegistryTree t;
    // setValue creates every missing key on the path to the value.
    EXPECT_EQ(t.setValue(player, "InstallDir", RegistryValue::text("/opt/kestiv")), ERROR_SUCCESS);
    EXPECT_TRUE(t.hasKey("hkey_local_machine\\SOFTWARE"));  // parents are made, names compare without case
    RegistryValue v;
    EXPECT_EQ(t.queryValue("HKEY_LOCAL_MACHINE\\software\\kestiv\\PLAYER", "installdir", v), ERROR_SUCCESS);
    EXPECT_EQ(v, RegistryValue::text("/opt/kestiv"));
    EXPECT_EQ(t.queryValue(player, "Other", v), ERROR_FILE_NOT_FOUND);
    // subkeys lists only the immediate children, with names in the case they were stored in.
    EXPECT_EQ(t.subkeys("HKEY_LOCAL_MACHINE\\Software"), std::vector<std::string>{"Kestiv"});

    // Rejected paths: an unknown root, a trailing separator, an empty name between separators, and
    // an empty path.
    for (const char* bad : {"HKEY_NOWHERE\\x", "HKEY_CLASSES_ROOT\\", "HKEY_CLASSES_ROOT\\a\\\\b", ""}) {
        EXPECT_EQ(t.createKey(bad), ERROR_INVALID_PARAMETER) << bad;
    }

    // The guard covers the key and everything below it: setting values, creating subkeys and
    // deleting values all fail. Deleting an ancestor fails too, because it would remove the
    // guarded key. A sibling key stays writable.
    ASSERT_EQ(t.denyWrites("HKEY_LOCAL_MACHINE\\Software\\Kestiv"), ERROR_SUCCESS);
    EXPECT_EQ(t.setValue(player, "InstallDir", RegistryValue::text("/x")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(t.createKey(player + "\\Below"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(t.deleteValue(player, "InstallDir"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(t.deleteTree("HKEY_LOCAL_MACHINE\\Software"), ERROR_ACCESS_DENIED);  // holds a guarded key
    EXPECT_EQ(t.setValue("HKEY_LOCAL_MACHINE\\Software\\Other", "", RegistryValue::text("ok")), ERROR_SUCCESS);
    // Passing false lifts the guard, after which the whole subtree can go.
    ASSERT_EQ(t.denyWrites("HKEY_LOCAL_MACHINE\\Software\\Kestiv", false), ERROR_SUCCESS);
    EXPECT_EQ(t.deleteTree("HKEY_LOCAL_MACHINE\\Software\\Kestiv"), ERROR_SUCCESS);
    EXPECT_FALSE(t.hasKey(player));
    EXPECT_EQ(t.deleteTree(player), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryTreeTest, FileFormRoundTripsEveryByte) {
    RegistryTree t;
    std::string awkward;
    // Every byte value except zero goes into one text value. With a tab, line breaks and a literal
    // %41 in the names, this tests the escaping of a file form whose fields are split by tabs and
    // lines.
    for (int c = 1; c < 256; ++c) awkward += char(c);
    t.setValue("HKEY_CLASSES_ROOT\\Kestiv TV Core 0.9.16\\%41\tx", "name\nwith\rbreaks", RegistryValue::text(awkward));
    t.setValue("HKEY_CURRENT_USER\\n", "d", RegistryValue::dword(0xFFFFFFFFu));
    // Binary data with a NUL and a percent sign, the escape character of the file form.
    t.setValue("HKEY_CURRENT_USER\\n", "b", RegistryValue{REG_BINARY, std::string("\0\1%", 3)});
    t.denyWrites("HKEY_CURRENT_USER\\n");
    RegistryTree back;
    // Parsing the text and serialising it again must give identical text. The write guard is
    // stored too, as the last check shows.
    ASSERT_EQ(back.parse(t.serialise()), ERROR_SUCCESS);
    EXPECT_EQ(back.serialise(), t.serialise());
    RegistryValue v;
    ASSERT_EQ(back.queryValue("HKEY_CLASSES_ROOT\\Kestiv TV Core 0.9.16\\%41\tx", "name\nwith\rbreaks", v), ERROR_SUCCESS);
    EXPECT_EQ(v.data, awkward);
    ASSERT_EQ(back.queryValue("HKEY_CURRENT_USER\\n", "d", v), ERROR_SUCCESS);
    EXPECT_EQ(v, RegistryValue::dword(0xFFFFFFFFu));
    EXPECT_EQ(back.setValue("HKEY_CURRENT_USER\\n", "x", RegistryValue::text("")), ERROR_ACCESS_DENIED);
}

TEST(RegistryFileTest, AnUnreadableFileIsNeverOverwritten) {
    // The smallest valid file: a header line, then one key record. Each case below breaks one
    // rule: a wrong header, an unknown record letter, an unknown root, a bad escape, a DWORD above
    // 32 bits, a value record with no data, and a file longer than maxFileSize.
    const std::string good = "kestiv-registry 1\nK\tHKEY_CURRENT_USER\\a\n";
    const std::string cases[] = {
        "not a registry\n",
        good + "X\tHKEY_CURRENT_USER\\a\n",
        good + "K\tHKEY_ELSEWHERE\\a\n",
        good + "V\tHKEY_CURRENT_USER\\a\tn\t1\tbad %zz escape\n",
        good + "V\tHKEY_CURRENT_USER\\a\tn\t4\t4294967296\n",
        good + "V\tHKEY_CURRENT_USER\\a\tn\t1\n",
        good + std::string(Registry::maxFileSize, '#'),
    };
    for (const std::string& text : cases) {
        test::TempRegistry registry;
        // Registry::update and Registry::read take no path, yet they fail on the file written
        // here, so they work on the file that registry.file() names.
        std::ofstream(registry.file(), std::ios::binary) << text;
        // Neither update nor read may fall back to an empty tree. update must fail before writing,
        // or the unreadable file would be replaced.
        EXPECT_EQ(Registry::update([](RegistryTree& t) { return t.createKey("HKEY_CURRENT_USER\\b"); }), ERROR_BADDB);
        EXPECT_EQ(Registry::read([](const RegistryTree&) { return long(ERROR_SUCCESS); }), ERROR_BADDB);
        // Only the first 60 characters go into the message, since the last case is longer than
        // maxFileSize.
        EXPECT_EQ(fileText(registry.file()), text) << text.substr(0, 60);
    }
}

TEST(RegistryFileTest, UpdatesPersistAndAFailedEditWritesNothing) {
    test::TempRegistry registry;
    // With no file yet, read sees an empty tree. The lambda's result (0L, which is ERROR_SUCCESS)
    // becomes read's result.
    EXPECT_EQ(Registry::read([](const RegistryTree& t) { return t.keys().empty() ? 0L : 1L; }), ERROR_SUCCESS);
    ASSERT_EQ(Registry::update([](RegistryTree& t) { return t.setValue(player, "InstallDir", RegistryValue::text("/a")); }),
              ERROR_SUCCESS);
    const std::string before = fileText(registry.file());
    // The edit sets one value and then fails. update returns the lambda's error and writes
    // nothing, so the value that was set never reaches the file.
    EXPECT_EQ(Registry::update([](RegistryTree& t) {
                  t.setValue(player, "Other", RegistryValue::text("lost"));
                  return t.deleteValue(player, "Missing");
              }),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(fileText(registry.file()), before);
}

TEST(RegistryFileTest, QueryValueReadsWithinTheCallersBound) {
    test::TempRegistry registry;
    // 260 characters plus the terminating NUL need 261 bytes, exactly the buffer. TooLong needs
    // 262.
    const std::string dir(260, 'd');
    ASSERT_EQ(Registry::update([&](RegistryTree& t) {
                  t.setValue(player, "Fits", RegistryValue::text(dir));
                  t.setValue(player, "TooLong", RegistryValue::text(dir + "e"));
                  return t.setValue(player, "Number", RegistryValue::dword(7));
              }),
              ERROR_SUCCESS);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestiv\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestiv\\Player", 0, KEY_READ, &key), ERROR_SUCCESS);
    unsigned char data[261];
    std::uint32_t type = 0;
    std::uint32_t size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(key, "Fits", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // The size returned counts the terminating NUL.
    EXPECT_EQ(size, 261u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data)), dir);
    // The previous call overwrote size, so it is set back to the buffer's capacity before each
    // read.
    size = sizeof data;
    data[0] = 'x';
    // When the buffer is too small, the call reports ERROR_MORE_DATA, sets size to the bytes
    // needed, and copies none.
    EXPECT_EQ(RegQueryValueExA(key, "TooLong", nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 262u);
    EXPECT_EQ(data[0], 'x');  // nothing copied
    size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(key, "Number", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
}  // namespace kestiv
