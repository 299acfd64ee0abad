#include "tools/trust/Manifest.h"

#include "tools/trust/PackageArchive.h"
#include "tools/trust/ProductFolder.h"
#include "updatemanager/src/resources/ProductDescription.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <map>

namespace Norvale::Trust {
namespace {
void AppendUtf8(uint32_t code, std::string& out)
{
    if (code < 0x80)
        out += static_cast<char>(code);
    else if (code < 0x800)
    {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    else if (code < 0x10000)
    {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    else
    {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// The manifest is one flat JSON object whose values are all strings. A reader
// of just that keeps the types (a number is not a string) and sees duplicate
// keys, which a general property-tree reader would blur.
class FlatObjectReader
{
public:
    explicit FlatObjectReader(const std::string& text) : mText(text) {}

    bool Read(std::map<std::string, std::string>& members, std::string& error)
    {
        SkipBlanks();
        if (!Take('{'))
            return Fail("the manifest is not a JSON object", error);
        SkipBlanks();
        if (!Take('}'))
        {
            while (true)
            {
                std::string key;
                std::string value;
                SkipBlanks();
                if (!ReadString(key))
                    return Fail("the manifest is not valid JSON", error);
                SkipBlanks();
                if (!Take(':'))
                    return Fail("the manifest is not valid JSON", error);
                SkipBlanks();
                if (!ReadString(value))
                    return Fail("the manifest's \"" + key + "\" is not a string", error);
                if (!members.emplace(key, value).second)
                    return Fail("the manifest names \"" + key + "\" twice", error);
                SkipBlanks();
                if (Take('}'))
                    break;
                if (!Take(','))
                    return Fail("the manifest is not valid JSON", error);
            }
        }
        SkipBlanks();
        if (mPos != mText.size())
            return Fail("the manifest holds more than one JSON object", error);
        return true;
    }

private:
    static bool Fail(const std::string& reason, std::string& error)
    {
        error = reason;
        return false;
    }

    void SkipBlanks()
    {
        while (mPos < mText.size() && std::strchr(" \t\r\n", mText[mPos]) != nullptr && mText[mPos] != '\0')
            ++mPos;
    }

    bool Take(char c)
    {
        if (mPos < mText.size() && mText[mPos] == c)
        {
            ++mPos;
            return true;
        }
        return false;
    }

    bool ReadHex4(uint32_t& value)
    {
        if (mPos + 4 > mText.size())
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
        {
            const char c = mText[mPos++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool ReadString(std::string& out)
    {
        if (!Take('"'))
            return false;
        while (mPos < mText.size())
        {
            const char c = mText[mPos++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\')
            {
                out += c;
                continue;
            }
            if (mPos >= mText.size())
                return false;
            const char escaped = mText[mPos++];
            switch (escaped)
            {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
            {
                uint32_t code = 0;
                if (!ReadHex4(code))
                    return false;
                if (code >= 0xd800 && code <= 0xdbff)
                {
                    uint32_t low = 0;
                    if (!Take('\\') || !Take('u') || !ReadHex4(low) || low < 0xdc00 || low > 0xdfff)
                        return false;
                    code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                }
                else if (code >= 0xdc00 && code <= 0xdfff)
                    return false;
                AppendUtf8(code, out);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    const std::string& mText;
    std::size_t mPos = 0;
};

bool IsUsableSku(const std::string& sku)
{
    for (const char c : sku)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte <= 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

bool ParseManifest(const std::string& text, Manifest& manifest, std::string& error)
{
    std::map<std::string, std::string> members;
    if (!ReadFlatJsonObject(text, members, error))
        return false;
    for (const auto& member : members)
    {
        if (member.first != "sku" && member.first != "version" && member.first != "folder")
        {
            error = "the manifest holds an unknown key \"" + member.first + "\"";
            return false;
        }
    }
    const auto sku = members.find("sku");
    const auto version = members.find("version");
    if (sku == members.end() || sku->second.empty())
    {
        error = "the manifest names no SKU";
        return false;
    }
    if (version == members.end() || version->second.empty())
    {
        error = "the manifest names no version";
        return false;
    }
    if (!IsUsableSku(sku->second))
    {
        error = "the manifest's SKU holds \"/\", a blank or a control character";
        return false;
    }
    if (VersionNumber(version->second) == 0)
    {
        error = "the manifest's version \"" + version->second + "\" is not a version";
        return false;
    }
    const auto folder = members.find("folder");
    if (folder == members.end())
    {
        error = "the manifest names no product folder";
        return false;
    }
    if (!CheckFolder(folder->second, error))
    {
        error = "the manifest's folder: " + error;
        return false;
    }
    manifest.sku = sku->second;
    manifest.version = version->second;
    manifest.folder = folder->second;
    return true;
}
} // namespace

bool ReadFlatJsonObject(const std::string& text, std::map<std::string, std::string>& members, std::string& error)
{
    return FlatObjectReader(text).Read(members, error);
}

uint64_t VersionNumber(const std::string& version)
{
    return UpdateManager::ProductDescription::StringVersionToInt(version);
}

bool ReadManifest(int fd, Manifest& manifest, std::string& error)
{
    PackageArchive package(fd);
    if (!package.Open(error))
    {
        error = "the package is damaged: " + error;
        return false;
    }
    archive* a = package.Handle();
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF)
    {
        error = "the package is empty: it has no manifest";
        return false;
    }
    if (status != ARCHIVE_OK)
    {
        error = "the package is damaged: " + package.Error("unreadable first member");
        return false;
    }
    const char* name = archive_entry_pathname(entry);
    if (!name || std::strcmp(name, kManifestName) != 0)
    {
        error = std::string("the package does not start with its manifest ") + kManifestName;
        return false;
    }
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
    {
        error = "the manifest is not a regular file";
        return false;
    }
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0 ||
        static_cast<uint64_t>(archive_entry_size(entry)) > kMaxManifestSize)
    {
        error = "the manifest is larger than " + std::to_string(kMaxManifestSize) + " bytes";
        return false;
    }
    std::string text;
    char buffer[1024];
    while (true)
    {
        const la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
        if (got < 0)
        {
            error = "the package is damaged: " + package.Error("unreadable manifest");
            return false;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxManifestSize)
        {
            error = "the manifest is larger than " + std::to_string(kMaxManifestSize) + " bytes";
            return false;
        }
    }
    return ParseManifest(text, manifest, error);
}
} // namespace Norvale::Trust
