// Text as the system log shows it: what a process put in its title, its
// arguments or a supervisor's fault string stays on its line, shows no
// terminal control and no reordering, and a secret in a command line does
// not show at all.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cwchar>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "describe.h"
#include "log.h"

namespace {

// The character type as main() takes it from the environment, pinned for
// one case and put back after it.
class CharacterType {
public:
    explicit CharacterType(const char *name) : saved(std::setlocale(LC_CTYPE, nullptr))
    {
        pinned = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CharacterType() { std::setlocale(LC_CTYPE, saved.c_str()); }
    CharacterType(const CharacterType &) = delete;
    CharacterType &operator=(const CharacterType &) = delete;
    bool pinned = false;

private:
    std::string saved;
};

std::string
Readable(const char *name)
{
    std::string readable;
    for (const char *c = name; *c != '\0'; c++)
        readable += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return readable;
}

struct Escape {
    const char *name;
    const char *locale;
    std::string text;
    std::string logged;
};

void
PrintTo(const Escape &c, std::ostream *out)
{
    *out << c.name;
}

const Escape escapes[] = {
    {"PlainPath", "C.UTF-8", "/srv/app --port=80", "/srv/app --port=80"},
    {"Backslash", "C.UTF-8", "a\\b", "a\\x5cb"},
    {"ForgedEscape", "C.UTF-8", "\\x0a", "\\x5cx0a"},
    {"ForgedLine", "C.UTF-8", "x\n<3>cyclewright: relaunched", "x\\x0a<3>cyclewright: relaunched"},
    {"C0AndNul", "C.UTF-8", std::string("a\tb\x1b[2J\0", 8), "a\\x09b\\x1b[2J\\x00"},
    {"Del", "C.UTF-8",
     "a\x7f"
     "b",
     "a\\x7fb"},
    {"C1NextLine", "C.UTF-8",
     "a\xc2\x85"
     "b",
     "a\\xc2\\x85b"},
    {"C1Csi", "C.UTF-8",
     "\xc2\x9b"
     "31m",
     "\\xc2\\x9b31m"},
    {"RawCsiByte", "C.UTF-8",
     "\x9b"
     "31m",
     "\\x9b31m"},
    {"BidiOverride", "C.UTF-8",
     "evil\xe2\x80\xae"
     "fdp.exe",
     "evil\\xe2\\x80\\xaefdp.exe"},
    {"BidiIsolate", "C.UTF-8",
     "a\xe2\x81\xa6"
     "b",
     "a\\xe2\\x81\\xa6b"},
    {"RightToLeftMark", "C.UTF-8", "a\xe2\x80\x8f", "a\\xe2\\x80\\x8f"},
    {"ArabicLetterMark", "C.UTF-8", "a\xd8\x9c", "a\\xd8\\x9c"},
    {"ZeroWidthSpace", "C.UTF-8", "ad\xe2\x80\x8bmin", "ad\\xe2\\x80\\x8bmin"},
    {"WordJoiner", "C.UTF-8", "a\xe2\x81\xa0", "a\\xe2\\x81\\xa0"},
    {"ByteOrderMark", "C.UTF-8", "\xef\xbb\xbf/srv/app", "\\xef\\xbb\\xbf/srv/app"},
    {"SoftHyphen", "C.UTF-8", "ad\xc2\xadmin", "ad\\xc2\\xadmin"},
    {"TagCharacter", "C.UTF-8", "a\xf3\xa0\x81\x81", "a\\xf3\\xa0\\x81\\x81"},
    {"LineSeparator", "C.UTF-8",
     "a\xe2\x80\xa8"
     "b",
     "a\\xe2\\x80\\xa8b"},
    {"LoneContinuation", "C.UTF-8",
     "a\x80"
     "b",
     "a\\x80b"},
    {"TruncatedAtEnd", "C.UTF-8", "caf\xc3", "caf\\xc3"},
    {"TruncatedThreeByteAtEnd", "C.UTF-8", "\xe2\x82", "\\xe2\\x82"},
    {"TruncatedBeforeText", "C.UTF-8", "\xe2\x82x\xc3\xa9", "\\xe2\\x82x\xc3\xa9"},
    {"OverlongSlash", "C.UTF-8",
     "\xc0\xaf"
     "etc",
     "\\xc0\\xafetc"},
    {"OverlongNul", "C.UTF-8", "\xe0\x80\x80", "\\xe0\\x80\\x80"},
    {"EncodedSurrogate", "C.UTF-8", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"BeyondUnicode", "C.UTF-8", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"FiveByteForm", "C.UTF-8", "\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
    {"AcuteStays", "C.UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"CjkStays", "C.UTF-8", "/srv/\xe6\x9d\xb1\xe4\xba\xac", "/srv/\xe6\x9d\xb1\xe4\xba\xac"},
    {"EmojiStays", "C.UTF-8", "\xf0\x9f\x9a\x80", "\xf0\x9f\x9a\x80"},
    {"CAcute", "C", "caf\xc3\xa9", "caf\\xc3\\xa9"},
    {"CC1", "C", "a\xc2\x85", "a\\xc2\\x85"},
    {"CRawByte", "C",
     "\x9b"
     "31m",
     "\\x9b31m"},
    {"CPlain", "C", "/srv/app x=1", "/srv/app x=1"},
    {"CBackslashAndNewline", "C", "a\\\n", "a\\x5c\\x0a"},
};

class LogEscape : public testing::TestWithParam<Escape> {};

TEST_P(LogEscape, Escapes)
{
    const Escape &c = GetParam();
    CharacterType scope(c.locale);
    ASSERT_TRUE(scope.pinned) << c.locale;
    EXPECT_EQ(EscapeForLog(c.text), c.logged);
}

std::string
EscapeName(const testing::TestParamInfo<Escape> &param)
{
    return Readable(param.param.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogEscape, testing::ValuesIn(escapes), EscapeName);

// The escapes undone, as whoever reads the log can.
std::string
Unescaped(const std::string &logged)
{
    std::string text;
    for (size_t i = 0; i < logged.size(); i++) {
        if (logged.compare(i, 2, "\\x") == 0 && i + 4 <= logged.size()) {
            text += static_cast<char>(std::stoi(logged.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            text += logged[i];
        }
    }
    return text;
}

// Whatever the bytes, the line loses nothing, and what it shows raw is text
// of the locale with no control in it.
TEST(LogEscape, AnyBytesStayOneReadableLine)
{
    std::mt19937 random(2024);
    for (const char *locale : {"C", "C.UTF-8"}) {
        CharacterType scope(locale);
        ASSERT_TRUE(scope.pinned) << locale;
        for (int round = 0; round < 5000; round++) {
            std::string bytes(random() % 16, '\0');
            for (char &byte : bytes)
                byte = static_cast<char>(random() % 256);
            std::string logged = EscapeForLog(bytes);
            ASSERT_EQ(Unescaped(logged), bytes) << logged;
            std::mbstate_t state{};
            for (size_t at = 0; at < logged.size();) {
                wchar_t c = 0;
                size_t used = std::mbrtowc(&c, logged.data() + at, logged.size() - at, &state);
                ASSERT_TRUE(used != 0 && used <= logged.size() - at) << locale << " " << logged;
                ASSERT_FALSE(c < 0x20 || (c >= 0x7f && c <= 0x9f)) << locale << " " << logged;
                at += used;
            }
        }
    }
}

struct Described {
    const char *name;
    std::vector<std::string> argv;
    std::string text;
};

void
PrintTo(const Described &c, std::ostream *out)
{
    *out << c.name;
}

const Described described[] = {
    {"Plain", {"/usr/sbin/x", "-f", "/etc/x.conf"}, "/usr/sbin/x -f /etc/x.conf"},
    {"QuotedWhereAShellNeedsIt",
     {"sh", "-c", "\"/srv/app\" run; :"},
     "sh -c '\"/srv/app\" run; :'"},
    {"QuoteAndEmpty", {"x", "it's", ""}, "x 'it'\\''s' ''"},
    {"LongIsCut", {"x", std::string(600, 'a'), "tail"}, "x " + std::string(510, 'a') + "..."},
    // The secret forms.
    {"OptionEquals", {"x", "--password=hunter2", "--user=bob"}, "x --password=*** --user=bob"},
    {"OptionThenValue", {"x", "--API-Key", "abc", "--port", "80"}, "x --API-Key *** --port 80"},
    {"OptionLast", {"x", "--auth-token"}, "x --auth-token"},
    {"NameEquals", {"x", "password=plain"}, "x password=***"},
    {"DashedNameEquals", {"x", "--db-token=abc"}, "x --db-token=***"},
    {"EnvironmentStyle", {"env", "PGPASSWORD=x", "psql"}, "env PGPASSWORD=*** psql"},
    {"JavaProperty",
     {"java", "-Djavax.net.ssl.keyStorePassword=x"},
     "java -Djavax.net.ssl.keyStorePassword=***"},
    {"ShortPw", {"x", "--pw", "hunter2"}, "x --pw ***"},
    {"PwSegment", {"x", "--db_pw=hunter2"}, "x --db_pw=***"},
    {"Cred", {"x", "--cred", "c"}, "x --cred ***"},
    {"Credentials", {"x", "--credentials-file=/etc/c"}, "x --credentials-file=***"},
    {"ClientSecret", {"x", "--client-secret", "s"}, "x --client-secret ***"},
    {"CamelCaseKey", {"x", "--apiKey", "abc"}, "x --apiKey ***"},
    {"UpperCamelKey", {"x", "-APIKey=abc"}, "x -APIKey=***"},
    {"AuthSegment", {"x", "--auth", "u:p"}, "x --auth ***"},
    {"GluedP", {"mysql", "-phunter2", "db"}, "mysql -p*** db"},
    {"GluedPLast", {"mysql", "-pSECRET"}, "mysql -p***"},
    {"GluedPIsAlsoAName", {"x", "-password", "s"}, "x -p*** ***"},
    {"UrlUserinfo", {"curl", "https://user:pass@host/x"}, "curl https://user:***@host/x"},
    {"UrlNoPath", {"psql", "postgres://u:p@h"}, "psql postgres://u:***@h"},
    {"UrlAtInPassword", {"x", "https://u:p@ss@h:8443/?q=1"}, "x https://u:***@h:8443/?q=1"},
    {"UrlInOption", {"x", "--db=postgres://u:p@h/db"}, "x --db=postgres://u:***@h/db"},
    {"UrlInShell", {"sh", "-c", "curl https://u:p@h/x"}, "sh -c 'curl https://u:***@h/x'"},
    {"TwoUrls", {"x", "a://u:p@h,b://v:q@i"}, "x a://u:***@h,b://v:***@i"},
    {"UrlAfterSecretOption", {"x", "--db-password=postgres://u:p@h"}, "x --db-password=***"},
    // Nothing else.
    {"GluedPort", {"x", "-p8080"}, "x -p8080"},
    {"PortAfterP", {"x", "-p", "8080"}, "x -p 8080"},
    {"HostPort", {"x", "127.0.0.1:8080"}, "x 127.0.0.1:8080"},
    {"UserAtHost", {"ssh", "user@host"}, "ssh user@host"},
    {"BareUserColonPass", {"x", "user:pass"}, "x user:pass"},
    {"PathList", {"x", "--path=/usr/bin:/bin"}, "x --path=/usr/bin:/bin"},
    {"UrlUserOnly", {"git", "https://user@host/x"}, "git https://user@host/x"},
    {"UrlPort", {"x", "http://127.0.0.1:8080/x"}, "x http://127.0.0.1:8080/x"},
    {"UrlColonAndAtInPath", {"x", "https://h/a:b@c"}, "x https://h/a:b@c"},
    {"Monkey", {"x", "--monkey", "george"}, "x --monkey george"},
    {"Keyboard", {"x", "--keyboard=us"}, "x --keyboard=us"},
    {"Pwd", {"x", "--pwd", "/srv"}, "x --pwd /srv"},
    {"Author", {"x", "--author", "bob"}, "x --author bob"},
    {"SecretWordInValueOnly", {"x", "--file=/etc/password"}, "x --file=/etc/password"},
};

class LogDescribe : public testing::TestWithParam<Described> {};

TEST_P(LogDescribe, Describes)
{
    const Described &c = GetParam();
    EXPECT_EQ(DescribeCommand(c.argv), c.text) << testing::PrintToString(c.argv);
}

std::string
DescribedName(const testing::TestParamInfo<Described> &param)
{
    return Readable(param.param.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogDescribe, testing::ValuesIn(described), DescribedName);

TEST(LogDescribe, FromAnIndex)
{
    EXPECT_EQ(DescribeCommand({"/usr/sbin/x", "-d"}, 1), "-d");
}

} // namespace
