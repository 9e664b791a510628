// Checks the built Cyclewright.exe from its own bytes: machine, subsystem,
// imports, version resource and manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty vector, because the stream iterators meet at once.
// Load then reads zeros with ok false, and the size check in the first test reports it.
Bytes
ReadAll(const char *path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Every read is checked against the file's size: a malformed file fails the
// test instead of reading past the end.
struct Pe {
    Bytes bytes;
    uint32_t pe = 0;       // offset of "PE\0\0"
    uint32_t optional = 0; // offset of the optional header
    uint32_t sections = 0; // offset of the section table
    uint16_t section_count = 0;
    // Goes false at the first read outside the bytes, or at an address that no section covers, and
    // is never set back. One check at the end of a test therefore covers all the reads before it.
    bool ok = true;

    // Little-endian, whatever the host: the bytes 50 45 00 00 give 0x00004550. The offset is 64
    // bits wide so that at + 4 cannot wrap round and pass the check when at is close to the 32-bit
    // limit.
    uint32_t U32(uint64_t at)
    {
        if (at + 4 > bytes.size()) {
            ok = false;
            return 0;
        }
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    }
    uint16_t U16(uint64_t at)
    {
        if (at + 2 > bytes.size()) {
            ok = false;
            return 0;
        }
        return uint16_t(bytes[at] | bytes[at + 1] << 8);
    }
    // File offset of a relative virtual address.
    uint32_t Offset(uint32_t rva)
    {
        for (uint16_t i = 0; i < section_count; i++) {
            // A section header takes 40 bytes, with the virtual size at 8, the virtual address at
            // 12, the size in the file at 16 and the file offset at 20.
            uint32_t at = sections + 40u * i;
            // Either size can be the larger one, since the file size is padded and the virtual
            // size is not. For a section at address 0x1000 with file offset 0x400, the address
            // 0x1010 gives 0x410.
            uint32_t virtual_address = U32(at + 12), size = std::max(U32(at + 8), U32(at + 16));
            if (rva >= virtual_address && rva < virtual_address + size)
                return rva - virtual_address + U32(at + 20);
        }
        // 0 is also a real file offset, so a caller can tell a failure only by ok.
        ok = false;
        return 0;
    }
    // Reaching the end of the file just ends the text and leaves ok alone, unlike U16 and U32.
    // Once ok is false the result is empty, so a failed Offset does not yield text from offset 0.
    std::string CString(uint64_t at)
    {
        std::string text;
        while (ok && at < bytes.size() && bytes[at] != 0)
            text.push_back(static_cast<char>(bytes[at++]));
        return text;
    }
    // length_bytes includes the terminator, so that the caller can step over the whole string:
    // three characters give 8. A read past the end returns 0 and so ends the loop too.
    std::u16string WString(uint64_t at, size_t *length_bytes)
    {
        std::u16string text;
        uint64_t start = at;
        for (uint16_t c; (c = U16(at)) != 0 && ok; at += 2)
            text.push_back(static_cast<char16_t>(c));
        *length_bytes = static_cast<size_t>(at + 2 - start);
        return text;
    }
};

Pe
Load()
{
    Pe pe;
    pe.bytes = ReadAll(CYCLEWRIGHT_WINDOWS_EXE);
    // The DOS header keeps the offset of the PE signature at 0x3C. The 4 signature bytes and the
    // 20 of the file header come before the optional header, and the section table follows that
    // one, whose size is at pe + 20. With pe at 0x80 and a size of 0xE0, optional is 0x98 and
    // sections is 0x178.
    pe.pe = pe.U32(0x3C);
    pe.optional = pe.pe + 24;
    pe.section_count = pe.U16(pe.pe + 6);
    pe.sections = pe.optional + pe.U16(pe.pe + 20);
    return pe;
}

TEST(Executable, IsA32BitConsoleProgramForWindows6)
{
    Pe pe = Load();
    // Stops here for a missing or empty file, before the header checks fail one by one on zeros.
    ASSERT_GT(pe.bytes.size(), 1024u);
    ASSERT_EQ(pe.U16(0), 0x5A4Du) << "MZ";
    ASSERT_EQ(pe.U32(pe.pe), 0x00004550u) << "PE\\0\\0";
    EXPECT_EQ(pe.U16(pe.pe + 4), 0x014Cu) << "machine i386";
    EXPECT_EQ(pe.U16(pe.optional), 0x010Bu) << "PE32";
    EXPECT_EQ(pe.U16(pe.optional + 68), 3u) << "console subsystem";
    EXPECT_EQ(pe.U16(pe.optional + 48), 6u) << "subsystem major version";
    EXPECT_EQ(pe.U16(pe.optional + 50), 0u) << "subsystem minor version";
    EXPECT_EQ(pe.U16(pe.optional + 40), 6u) << "operating system major version";
    EXPECT_LE(pe.bytes.size(), 64u * 1024u) << "stripped size";
    EXPECT_TRUE(pe.ok);
}

TEST(Executable, ImportsOnlyDllsThatShipWithWindows)
{
    Pe pe = Load();
    // The data directories of a PE32 file start 96 bytes into the optional header, 8 bytes each,
    // and imports are the second.
    uint32_t imports = pe.Offset(pe.U32(pe.optional + 96 + 8));
    std::vector<std::string> dlls;
    // Import descriptors are 20 bytes long with the address of the DLL's name at 12. The list has
    // no count: a descriptor without a name ends it.
    for (uint32_t at = imports; pe.ok && pe.U32(at + 12) != 0; at += 20) {
        std::string name = pe.CString(pe.Offset(pe.U32(at + 12)));
        // Windows ignores case in DLL names and linkers write them differently, so both
        // KERNEL32.dll and kernel32.dll have to match.
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        dlls.push_back(name);
    }
    std::sort(dlls.begin(), dlls.end());
    // The whole list is compared, so a further DLL or one listed twice fails the test as well as a
    // missing one.
    EXPECT_EQ(dlls, (std::vector<std::string>{"kernel32.dll", "msvcrt.dll", "ole32.dll",
                                              "rstrtmgr.dll"}));
    EXPECT_TRUE(pe.ok);
}

// One leaf of the resource tree with the ids met on the way down to it. The data is a copy, so it
// outlives the Pe it came from.
struct ResourceData {
    uint32_t type, name, language;
    Bytes data;
};

// The resource tree is three levels deep: type, name, language.
void
WalkResources(Pe &pe, uint32_t root, uint32_t directory, int level, uint32_t ids[3],
              std::vector<ResourceData> *found)
{
    // A directory is a 16-byte header followed by 8-byte entries, the named ones first and the
    // numbered ones after them in the same array, so one loop covers both.
    uint16_t named = pe.U16(directory + 12), numbered = pe.U16(directory + 14);
    for (uint32_t i = 0; pe.ok && i < uint32_t(named) + numbered; i++) {
        uint32_t entry = directory + 16 + 8 * i;
        // All levels share ids and each writes only its own slot, so a leaf finds its type and
        // name still in place from the levels above.
        ids[level] = pe.U32(entry);
        uint32_t target = pe.U32(entry + 4);
        // The high bit marks a subdirectory, and the other 31 bits are its offset from the root,
        // not from this directory. The level check bounds the recursion and keeps the index into
        // ids below 3.
        if ((target & 0x80000000u) != 0 && level < 2) {
            WalkResources(pe, root, root + (target & 0x7FFFFFFFu), level + 1, ids, found);
        } else if (level == 2) {
            // A leaf's target is an offset from the root, but the data entry found there holds a
            // virtual address, which needs Offset.
            uint32_t data = pe.Offset(pe.U32(root + target)), size = pe.U32(root + target + 4);
            if (!pe.ok || uint64_t(data) + size > pe.bytes.size())
                return;
            found->push_back({ids[0], ids[1], ids[2],
                              Bytes(pe.bytes.begin() + data, pe.bytes.begin() + data + size)});
        }
    }
}

// Empty when the headers or the resource directory cannot be read, so the callers' count checks
// fail. The resource directory is the third data directory, hence 16 after the first.
std::vector<ResourceData>
Resources()
{
    Pe pe = Load();
    uint32_t root = pe.Offset(pe.U32(pe.optional + 96 + 16));
    std::vector<ResourceData> found;
    uint32_t ids[3] = {0, 0, 0};
    if (pe.ok)
        WalkResources(pe, root, root, 0, ids, &found);
    return found;
}

TEST(Executable, EmbedsOurManifestAlone)
{
    std::vector<ResourceData> manifests;
    for (const ResourceData &resource : Resources())
        if (resource.type == 24)
            manifests.push_back(resource);
    ASSERT_EQ(manifests.size(), 1u) << "a second manifest would clash with ours";
    EXPECT_EQ(manifests[0].name, 1u) << "the process manifest";
    std::string xml(manifests[0].data.begin(), manifests[0].data.end());
    EXPECT_NE(xml.find("name=\"Cyclewright\""), std::string::npos);
    size_t element = xml.find("<requestedExecutionLevel");
    ASSERT_NE(element, std::string::npos);
    // Only this element is cut out, so an attribute elsewhere in the manifest cannot satisfy the
    // checks below.
    std::string tag = xml.substr(element, xml.find("/>", element) - element);
    EXPECT_NE(tag.find("level=\"asInvoker\""), std::string::npos) << tag;
    EXPECT_NE(tag.find("uiAccess=\"false\""), std::string::npos) << tag;
    EXPECT_NE(xml.find("<supportedOS Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"/>"),
              std::string::npos)
        << "Windows Vista";
}

// One node of a version resource: length, value length, type, key, value,
// children, each aligned to 4 bytes.
struct VersionNode {
    std::u16string key;
    Bytes value;
    std::vector<VersionNode> children;
};

// Alignment is worked out from offset 0 of pe.bytes, so the resource has to start there. A node
// must fit inside end, which for a child is the end of its parent. On false, node may be partly
// filled.
bool
ParseVersionNode(Pe &pe, uint32_t at, uint32_t end, VersionNode *node)
{
    uint16_t length = pe.U16(at), value_length = pe.U16(at + 2), type = pe.U16(at + 4);
    if (!pe.ok || length < 6 || at + length > end)
        return false;
    size_t key_bytes = 0;
    node->key = pe.WString(at + 6, &key_bytes);
    // The value starts at the next multiple of 4. The root's key has 15 characters and a
    // terminator, 32 bytes, so 6 + 32 = 38 becomes 40.
    uint32_t value = (at + 6 + static_cast<uint32_t>(key_bytes) + 3) & ~3u;
    // Text nodes, type 1, give their value length in UTF-16 units, and binary nodes in bytes.
    uint32_t value_bytes = type == 1 ? value_length * 2u : value_length;
    if (value + value_bytes > at + length)
        return false;
    node->value.assign(pe.bytes.begin() + value, pe.bytes.begin() + value + value_bytes);
    for (uint32_t child = (value + value_bytes + 3) & ~3u; child + 6 <= at + length;) {
        VersionNode next;
        uint16_t child_length = pe.U16(child);
        if (child_length == 0 || !ParseVersionNode(pe, child, at + length, &next))
            return false;
        node->children.push_back(next);
        child = (child + child_length + 3) & ~3u;
    }
    return true;
}

// Looks at direct children only. The pointer is into node, so node has to outlive it and stay
// unchanged.
const VersionNode *
Child(const VersionNode &node, const std::u16string &key)
{
    for (const VersionNode &child : node.children)
        if (child.key == key)
            return &child;
    return nullptr;
}

// Zero units are dropped, so a stored terminator does not spoil a comparison with a literal.
std::u16string
ValueText(const VersionNode &node)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < node.value.size(); i += 2)
        if (char16_t c = static_cast<char16_t>(node.value[i] | node.value[i + 1] << 8))
            text.push_back(c);
    return text;
}

TEST(Executable, VersionResourceIs1002InEnglishUk)
{
    std::vector<ResourceData> versions;
    for (const ResourceData &resource : Resources())
        if (resource.type == 16)
            versions.push_back(resource);
    ASSERT_EQ(versions.size(), 1u);
    // Used here only as a checked reader over the resource's own bytes; the header offsets stay 0.
    Pe pe;
    pe.bytes = versions[0].data;
    VersionNode root;
    ASSERT_TRUE(ParseVersionNode(pe, 0, static_cast<uint32_t>(pe.bytes.size()), &root));
    EXPECT_EQ(root.key, u"VS_VERSION_INFO");
    ASSERT_EQ(root.value.size(), 52u);
    // Makes the offsets below count from the start of the fixed block. The parsed tree holds its
    // own copies and is not affected.
    pe.bytes = root.value;
    EXPECT_EQ(pe.U32(0), 0xFEEF04BDu) << "VS_FIXEDFILEINFO signature";
    // Each half of the version packs two numbers, the first in the high 16 bits: 0x00010000 is 1.0
    // and 0x00000002 is 0.2, together 1.0.0.2.
    EXPECT_EQ(pe.U32(8), 0x00010000u) << "file version 1.0";
    EXPECT_EQ(pe.U32(12), 0x00000002u) << "file version .0.2";
    EXPECT_EQ(pe.U32(16), 0x00010000u) << "product version 1.0";
    EXPECT_EQ(pe.U32(20), 0x00000002u) << "product version .0.2";

    const VersionNode *strings = Child(root, u"StringFileInfo");
    ASSERT_NE(strings, nullptr);
    // The table's name is its language and code page in hex: 0x0809 is UK English and 0x04B0 is
    // 1200, UTF-16.
    const VersionNode *table = Child(*strings, u"080904b0");
    ASSERT_NE(table, nullptr);
    for (const char16_t *field : {u"CompanyName", u"FileDescription", u"InternalName",
                                  u"LegalCopyright", u"OriginalFilename", u"ProductName"}) {
        const VersionNode *entry = Child(*table, field);
        ASSERT_NE(entry, nullptr);
        EXPECT_FALSE(ValueText(*entry).empty());
    }
    ASSERT_NE(Child(*table, u"FileVersion"), nullptr);
    EXPECT_EQ(ValueText(*Child(*table, u"FileVersion")), u"1.0.0.2");
    EXPECT_EQ(ValueText(*Child(*table, u"ProductVersion")), u"1.0.0.2");
    EXPECT_EQ(ValueText(*Child(*table, u"OriginalFilename")), u"Cyclewright.exe");

    const VersionNode *vars = Child(root, u"VarFileInfo");
    ASSERT_NE(vars, nullptr);
    const VersionNode *translation = Child(*vars, u"Translation");
    ASSERT_NE(translation, nullptr);
    EXPECT_EQ(translation->value, (Bytes{0x09, 0x08, 0xB0, 0x04})) << "0x0809, 1200";
}

} // namespace
