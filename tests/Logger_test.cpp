/*
 * Checks the file logger and the log-text escaping by comparing exact bytes. Each test builds
 * entries with a fixed timestamp through Entry, passes them to TFileLogger::FormatEntry or to a
 * logger opened on a file in its own TempDir, then reads the file back whole and compares it with
 * the expected lines. A logger writes nothing until Open succeeds. Close, Reopen and
 * StartBackgroundWriting are called on an open logger, and background writing is started again
 * after each Close and Open. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Logger.h"
#include "common/base/DateTime.h"
#include "common/base/FileSystem.h"
#include "common/base/Format.h"
#include "common/base/UniqueFd.h"

using namespace tarnvale;
namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed with everything in it afterwards.
class TempDir {
public:
    // mkdtemp replaces the XXXXXX in the buffer in place. If it fails, path_ stays empty and the
    // destructor removes nothing.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tarnvale-logger-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps remove_all from throwing out of a destructor.
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    // Copying is deleted so that two objects never remove the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads every byte unchanged, so the CR LF endings can be compared. A file that does not exist
    // reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A function rather than a global: the date conversion must not run during static initialisation.
TDateTime March1st() {
    return EncodeDateTime({2025, 3, 1, 14, 5, 9, 0});
}
// The formatted form of March1st(). The single-digit minute and second show the zero padding.
const std::string Stamp = "[2025-03-01 14:05:09] ";

// With the default empty ClientIP the line takes the short form. BytesTransferred is set but never
// appears in any expected line.
TLogEntry Entry(TLogLevel level, std::string message, std::string clientIP = "", std::string filename = "",
                TTransferDirection direction = tdGet) {
    TLogEntry entry;
    entry.Timestamp = March1st();
    entry.Level = level;
    entry.Message = std::move(message);
    entry.ClientIP = std::move(clientIP);
    entry.Filename = std::move(filename);
    entry.Direction = direction;
    entry.BytesTransferred = 123456;
    return entry;
}

} // namespace

// The long form with client, direction and file name is used only when ClientIP is non-empty. A
// file name without a client is left out entirely.
TEST(FileLoggerFormat, LineForms) {
    struct Case {
        const char* name;
        TLogEntry entry;
        std::string line;
    } cases[] = {
        {"transfer entry", Entry(llInfo, "Transfer: PUT completed", "10.0.0.7", "fw/image.bin", tdPut),
         Stamp + "[INFO] [10.0.0.7] [PUT] [fw/image.bin] Transfer: PUT completed"},
        {"server entry", Entry(llInfo, "Server started"), Stamp + "[INFO] Server started"},
        {"file name without client uses the short form", Entry(llWarning, "Odd", "", "boot/x.bin", tdPut),
         Stamp + "[WARN] Odd"},
        {"empty file name gives empty brackets", Entry(llWarning, "Invalid RRQ packet", "::1"),
         Stamp + "[WARN] [::1] [GET] [] Invalid RRQ packet"},
        {"debug", Entry(llDebug, "d"), Stamp + "[DEBUG] d"},
        {"error", Entry(llError, "e"), Stamp + "[ERROR] e"},
        {"unknown level", Entry(static_cast<TLogLevel>(7), "u"), Stamp + "[UNKNOWN] u"},
        {"any direction but GET is PUT",
         Entry(llInfo, "m", "1.2.3.4", "f", static_cast<TTransferDirection>(9)),
         Stamp + "[INFO] [1.2.3.4] [PUT] [f] m"},
        {"percent signs in the message are text", Entry(llInfo, "100% %s %d"), Stamp + "[INFO] 100% %s %d"},
        {"empty message", Entry(llInfo, ""), Stamp + "[INFO] "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // FormatEntry is called without a logger, so the formatting can be checked apart from any
        // file.
        EXPECT_EQ(TFileLogger::FormatEntry(c.entry), c.line);
    }
}

TEST(FileLogger, WritesFilteredLinesWithCrLfAndUtf8Unchanged) {
    TempDir dir;
    const fs::path file = dir.Path() / "tftp.log";
    TFileLogger logger(file.string());
    // Info and Debug entries are dropped. The out-of-range level 200 still passes the filter and
    // is written as [UNKNOWN].
    logger.MinLevel = llWarning;
    std::string error;
    ASSERT_TRUE(logger.Open(error)) << error;

    // Multi-byte UTF-8 text that contains no control or invisible characters must reach the file
    // byte for byte.
    const std::string translated = "Übertragung: GET abgeschlossen ✓ 传输完成";
    logger.Log(Entry(llInfo, "Server started"));
    logger.Log(Entry(llDebug, "noise"));
    logger.Log(Entry(llWarning, Format("Cannot bind to %s:%d - %s", "0.0.0.0", 69, "Permission denied")));
    logger.Log(Entry(llError, translated, "10.0.0.7", "a.bin"));
    logger.Log(Entry(static_cast<TLogLevel>(200), "odd level"));

    // Lines appear in call order, each ending in CR LF, with the two filtered entries missing.
    EXPECT_EQ(ReadAll(file), Stamp + "[WARN] Cannot bind to 0.0.0.0:69 - Permission denied\r\n" + Stamp +
                                 "[ERROR] [10.0.0.7] [GET] [a.bin] " + translated + "\r\n" + Stamp +
                                 "[UNKNOWN] odd level\r\n");
}

TEST(FileLogger, EntriesOutsideAnOpenFileAreDropped) {
    TempDir dir;
    const fs::path file = dir.Path() / "tftp.log";
    TFileLogger logger(file.string());
    logger.Log(Entry(llError, "before open"));
    // Neither construction nor Log on a closed logger creates the file.
    EXPECT_FALSE(fs::exists(file)); // construction and logging while closed touch nothing

    std::string error;
    ASSERT_TRUE(logger.Open(error)) << error;
    EXPECT_TRUE(logger.IsActive());
    // A second Open on an open logger succeeds and changes nothing, so "kept" is written only
    // once.
    ASSERT_TRUE(logger.Open(error)); // already open: nothing happens
    logger.Log(Entry(llInfo, "kept"));
    logger.Close();
    EXPECT_FALSE(logger.IsActive());
    logger.Log(Entry(llError, "after close"));
    // Close on an already closed logger must be harmless.
    logger.Close();

    EXPECT_EQ(ReadAll(file), Stamp + "[INFO] kept\r\n");
}

TEST(FileLogger, ReopeningAppendsWithoutTruncating) {
    TempDir dir;
    const fs::path file = dir.Path() / "tftp.log";
    // The file ends without a line break. The logger appends directly after it and adds no
    // separator.
    WriteAll(file, "older content without line end");
    std::string error;
    {
        TFileLogger logger(file.string());
        ASSERT_TRUE(logger.Open(error)) << error;
        logger.Log(Entry(llInfo, "first"));
        logger.Close();
        ASSERT_TRUE(logger.Open(error)) << error;
        logger.Log(Entry(llInfo, "second"));
    }
    TFileLogger again(file.string());
    ASSERT_TRUE(again.Open(error)) << error;
    again.Log(Entry(llInfo, "third"));

    EXPECT_EQ(ReadAll(file), "older content without line end" + Stamp + "[INFO] first\r\n" + Stamp +
                                 "[INFO] second\r\n" + Stamp + "[INFO] third\r\n");
}

TEST(FileLogger, CreatesMissingDirectories) {
    TempDir dir;
    // Three directory levels are missing and must all be created by Open.
    const fs::path file = dir.Path() / "var" / "log" / "tarnvale" / "tftp.log";
    TFileLogger logger(file.string());
    std::string error;
    ASSERT_TRUE(logger.Open(error)) << error;
    logger.Log(Entry(llInfo, "Server started"));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "var" / "log" / "tarnvale"));
    EXPECT_EQ(ReadAll(file), Stamp + "[INFO] Server started\r\n");
}

TEST(FileLogger, NewFileGetsMode0666LessTheUmask) {
    TempDir dir;
    const fs::path file = dir.Path() / "tftp.log";
    // With umask 022 the file mode is 0666 & ~022 = 0644. The umask is restored before any ASSERT,
    // so a failure cannot leave it changed for later tests.
    const mode_t previous = ::umask(022);
    TFileLogger logger(file.string());
    std::string error;
    const bool opened = logger.Open(error);
    ::umask(previous);
    ASSERT_TRUE(opened) << error;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(FileLogger, OpenFailuresAreReportedAndLeaveTheLoggerInactive) {
    TempDir dir;
    WriteAll(dir.Path() / "plain-file", "x");
    fs::create_directory(dir.Path() / "a-directory");
    // The first path fails because a regular file stands where a directory is needed. The second
    // fails because the target itself is a directory.
    const fs::path cases[] = {
        dir.Path() / "plain-file" / "sub" / "tftp.log", // a parent that cannot become a directory
        dir.Path() / "a-directory",                     // the path itself is a directory
    };
    for (const fs::path& path : cases) {
        SCOPED_TRACE(path.string());
        TFileLogger logger(path.string());
        std::string error;
        EXPECT_FALSE(logger.Open(error));
        // The error text must name the path that failed.
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
        EXPECT_FALSE(logger.IsActive());
        logger.Log(Entry(llError, "dropped")); // must neither crash nor write anywhere
    }
    // The failed Open must not have touched the file that blocked it.
    EXPECT_EQ(ReadAll(dir.Path() / "plain-file"), "x");
}

TEST(FileLogger, ExclusiveLockHeldElsewhereFailsOpenSharedLocksCoexist) {
    TempDir dir;
    const fs::path file = dir.Path() / "tftp.log";
    {
        UniqueFd holder(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(holder);
        // The exclusive lock is taken non-blocking and held, so the logger's Open must fail rather
        // than wait.
        ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
        TFileLogger logger(file.string());
        std::string error;
        EXPECT_FALSE(logger.Open(error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(logger.IsActive());
    }
    // With the exclusive holder gone, two loggers (or a logger and another process) share the file.
    TFileLogger first(file.string());
    TFileLogger second(file.string());
    std::string error;
    ASSERT_TRUE(first.Open(error)) << error;
    ASSERT_TRUE(second.Open(error)) << error;
    first.Log(Entry(llInfo, "one"));
    second.Log(Entry(llInfo, "two"));
    first.Log(Entry(llInfo, "three"));
    // Without background writing each Log reaches the file before it returns, so lines from both
    // loggers appear in call order.
    EXPECT_EQ(ReadAll(file),
              Stamp + "[INFO] one\r\n" + Stamp + "[INFO] two\r\n" + Stamp + "[INFO] three\r\n");

    // While the logger is open, nobody else gets an exclusive lock.
    UniqueFd other(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other);
    // While the two loggers still hold the file open, another descriptor cannot take an exclusive
    // lock.
    EXPECT_NE(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
}

TEST(FileLogger, ConcurrentLoggingProducesOnlyWholeLines) {
    TempDir dir;
    const fs::path file = dir.Path() / "tftp.log";
    TFileLogger logger(file.string());
    std::string error;
    ASSERT_TRUE(logger.Open(error)) << error;

    constexpr int Threads = 8;
    // 8 threads times 2000 lines give 16000 lines, each over 300 bytes long.
    constexpr int LinesPerThread = 2000;
    // Long messages make a torn or interleaved line likely to show if writes were split.
    const std::string padding(300, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        // All workers call Log on the same logger at the same time.
        workers.emplace_back([&logger, &padding, t] {
            for (int i = 0; i < LinesPerThread; ++i)
                logger.Log(Entry(llInfo, Format("t%d n%d %s", t, i, padding), "10.0.0.1", "f.bin", tdPut));
        });
    }
    for (auto& worker : workers)
        worker.join();
    logger.Close();

    const std::string content = ReadAll(file);
    const std::regex linePattern(
        R"(\[2025-03-01 14:05:09\] \[INFO\] \[10\.0\.0\.1\] \[PUT\] \[f\.bin\] t(\d+) n(\d+) x{300})");
    std::set<std::pair<int, int>> seen;
    std::size_t start = 0;
    int lines = 0;
    // The line-count bound ends the loop if the file holds more lines than were logged.
    while (start < content.size() && lines <= Threads * LinesPerThread) {
        const std::size_t end = content.find("\r\n", start);
        // A remainder without CR LF means the last line was cut off. ASSERT leaves the test at
        // once.
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        const std::string line = content.substr(start, end - start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, linePattern)) << line;
        // 16000 distinct (thread, number) pairs show that no line was lost or written twice.
        seen.insert({std::stoi(match[1]), std::stoi(match[2])});
        start = end + 2;
        ++lines;
    }
    EXPECT_EQ(lines, Threads * LinesPerThread);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(Threads * LinesPerThread));
}

TEST(LogText, ControlBytesAreEscaped) {
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain name.bin", "plain name.bin"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[31mred", "\\e[31mred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
        {"back\\slash stays", "back\\slash stays"},
        {"Übertragung ✓ 传输", "Übertragung ✓ 传输"},
        {"emoji 🐛 and a four-byte CJK 𠀀", "emoji 🐛 and a four-byte CJK 𠀀"},
        // C1 controls, as UTF-8 and as the raw byte a terminal takes for CSI.
        {"c1 \xC2\x9B" "31m and \xC2\x85", "c1 \\u{009B}31m and \\u{0085}"},
        {"raw \x9B" "2J", "raw \\x9B2J"},
        // Bidirectional overrides and isolates, zero-width and other invisible characters.
        {"invoice\xE2\x80\xAEnib.exe", "invoice\\u{202E}nib.exe"},
        {"\xE2\x81\xA6x\xE2\x81\xA9 \xE2\x80\x8B \xEF\xBB\xBF \xC2\xAD",
         "\\u{2066}x\\u{2069} \\u{200B} \\u{FEFF} \\u{00AD}"},
        {"tag \xF3\xA0\x80\x81", "tag \\u{E0001}"},
        // Not UTF-8: overlong forms, surrogates, beyond U+10FFFF, cut sequences, stray continuations.
        {"\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80", "\\xC0\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80"},
        {"cut \xE2\x82", "cut \\xE2\\x82"},
        {"\x80lone \xFF", "\\x80lone \\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escaped);
        // SCOPED_TRACE shows the expected escaped text, which stays readable even when the input
        // contains control bytes.
        EXPECT_EQ(EscapeControlBytes(c.text), c.escaped);
    }
}

// Long plain runs are passed over several bytes at a time: a byte that needs escaping is found at
// every position of such a run, and the bytes just inside the printable range stay as they are.
TEST(LogText, EscapedAtEveryPositionOfALongPlainRun) {
    const struct {
        std::string byte;
        std::string escaped;
    } specials[] = {
        {std::string(1, '\0'), "\\x00"}, {"\x1f", "\\x1F"}, {"\n", "\\n"},   {"\x7f", "\\x7F"},
        {"\x80", "\\x80"},               {"\xff", "\\xFF"}, {"\xC2\x9B", "\\u{009B}"},
        {" ", " "},                       {"~", "~"},           {"\xC3\xA9", "\xC3\xA9"},
    };
    // These 24 plain bytes include the printable bounds ' ' and '~'. The loop inserts the special
    // byte at each of the 25 positions, both ends included.
    const std::string plain = "0123456789abcdefghij !~}";
    for (const auto& special : specials) {
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            SCOPED_TRACE(special.escaped + " at " + std::to_string(at));
            // For example, with "\n" at 3 the text is "012" + newline + "3456...", which must come
            // out as "012\n3456...".
            const std::string text = plain.substr(0, at) + special.byte + plain.substr(at);
            EXPECT_EQ(EscapeControlBytes(text), plain.substr(0, at) + special.escaped + plain.substr(at));
        }
    }
}

TEST(FileLoggerFormat, ClientTextCannotForgeALine) {
    // The text tries to start a new line, print a fake stamped entry, return the cursor and erase
    // the terminal line.
    const std::string forged = "\n[2025-03-01 14:05:09] [INFO] Server stopped\r\x1b[2K";
    const std::string line = TFileLogger::FormatEntry(
        Entry(llWarning, "File not found: x" + forged, "10.0.0.7" + forged, "x" + forged, tdGet));
    const std::string shown = "\\n[2025-03-01 14:05:09] [INFO] Server stopped\\r\\e[2K";
    // Every field taken from the client is escaped on its own. The brackets and the fake stamp
    // stay as plain text, but no line break or terminal control survives.
    EXPECT_EQ(line,
              Stamp + "[WARN] [10.0.0.7" + shown + "] [GET] [x" + shown + "] File not found: x" + shown);
}

// A disk that is full: the lines are lost, and that is said once, not once per line.
TEST(FileLogger, FailedWritesAreReportedOnce) {
    // Opening /dev/full succeeds, but every write to it fails with ENOSPC.
    TFileLogger logger("/dev/full");
    std::vector<std::pair<TLogLevel, std::string>> reports;
    logger.OnWriteProblem = [&](TLogLevel level, const std::string& text) { reports.emplace_back(level, text); };
    std::string error;
    ASSERT_TRUE(logger.Open(error)) << error;
    for (int i = 0; i < 5; ++i)
        logger.Log(Entry(llWarning, "line " + std::to_string(i)));
    // Five failed lines lead to exactly one report, sent at llError whatever the level of the lost
    // line.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, llError);
    EXPECT_EQ(reports[0].second, "Cannot write the log file: " + SystemErrorText(ENOSPC) + "; lost lines are counted");
}

// Log rotation: the file is renamed (or removed) and the logger told to reopen; lines written
// before stay in the old file, lines after go to a new file under the configured name.
TEST(FileLogger, ReopenAfterRotationWritesToANewFile) {
    // Runs once with direct writes and once with background writing, checking that rotation
    // behaves the same in both.
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background writing" : "writing in the caller");
        TempDir dir;
        const fs::path file = dir.Path() / "tftp.log";
        const fs::path rotated = dir.Path() / "tftp.log.1";
        TFileLogger logger(file.string());
        std::string error;
        ASSERT_TRUE(logger.Open(error)) << error;
        if (background) {
            ASSERT_TRUE(logger.StartBackgroundWriting(error)) << error;
        }
        logger.Log(Entry(llInfo, "before"));
        logger.Close(); // writes what is queued
        ASSERT_TRUE(logger.Open(error)) << error;
        if (background) {
            // Background writing ends with Close, so it is started again after the new Open.
            ASSERT_TRUE(logger.StartBackgroundWriting(error)) << error;
        }
        // The open descriptor follows the renamed file. Only Reopen makes the logger open a new
        // file under the configured name.
        fs::rename(file, rotated);
        ASSERT_TRUE(logger.Reopen(error)) << error;
        logger.Log(Entry(llInfo, "after"));
        logger.Close();
        EXPECT_EQ(ReadAll(rotated), Stamp + "[INFO] before\r\n");
        EXPECT_EQ(ReadAll(file), Stamp + "[INFO] after\r\n");
    }
}

TEST(FileLogger, FailedReopenKeepsTheOpenFile) {
    TempDir dir;
    const fs::path file = dir.Path() / "tftp.log";
    TFileLogger logger(file.string());
    std::string error;
    ASSERT_TRUE(logger.Open(error)) << error;
    // Where the file was, a directory now stands: the new open fails.
    fs::rename(file, dir.Path() / "kept.log");
    // A directory now takes the file's name, so the new open in Reopen fails.
    fs::create_directory(file);
    EXPECT_FALSE(logger.Reopen(error));
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    logger.Log(Entry(llInfo, "still written"));
    logger.Close();
    // After the failed Reopen the logger keeps writing through the old descriptor, which now
    // refers to the renamed kept.log.
    EXPECT_EQ(ReadAll(dir.Path() / "kept.log"), Stamp + "[INFO] still written\r\n");
}

TEST(FileLogger, BackgroundWritingKeepsEveryLineWholeAndInOrder) {
    TempDir dir;
    const fs::path file = dir.Path() / "tftp.log";
    TFileLogger logger(file.string());
    std::string error;
    ASSERT_TRUE(logger.Open(error)) << error;
    ASSERT_TRUE(logger.StartBackgroundWriting(error)) << error;
    constexpr int Lines = 3000;
    std::string expected;
    for (int i = 0; i < Lines; ++i) {
        logger.Log(Entry(llInfo, "line " + std::to_string(i)));
        expected += Stamp + "[INFO] line " + std::to_string(i) + "\r\n";
    }
    // No MinLevel is set, so by default Debug entries are not written, as the expected text shows.
    logger.Log(Entry(llDebug, "below the level"));
    // Close writes every queued line before it returns, so the file is compared right after it.
    logger.Close();
    EXPECT_EQ(ReadAll(file), expected);
}
