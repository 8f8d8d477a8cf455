#include "report/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/idle_timer.h"
#include "base/log_file.h"
#include "base/warnings.h"
#include "config/settings.h"
#include "fixtures.h"

namespace {

// A reader of the Prometheus text exposition format, strict about the rules a
// scraper relies on: metric and label name syntax, HELP and TYPE at most once
// per family and before its samples, a family's samples together, quoted label
// values with only the three escapes, a float value, one sample per line and a
// newline after every line. Series are keyed as name{labels}.
struct Exposition {
    // Label values lose their quotes in the key: x{a="1"} is stored as x{a=1}, which is how the
    // expected maps below spell it.
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    // Parsing goes on after an error, so one bad line may add several messages. An empty list
    // means the text passed.
    std::vector<std::string> errors;
};

// The first character is tested apart because digits are legal only after it: x1 passes and 1x
// does not. The casts are needed since isalpha and isalnum are undefined for negative char values.
bool metric_name(const std::string& name) {
    if (name.empty() ||
        !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_' || name[0] == ':')) {
        return false;
    }
    for (const char c : name) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) {
            return false;
        }
    }
    return true;
}

// A colon is the one character that metric names may have and label names may not, so a:b passes
// the first test and fails the second.
bool label_name(const std::string& name) {
    return metric_name(name) && name.find(':') == std::string::npos;
}

Exposition parse_exposition(const std::string& text) {
    Exposition out;
    auto error = [&](int n, const std::string& what) {
        out.errors.push_back("line " + std::to_string(n) + ": " + what);
    };
    // This has to look at the whole text, because getline returns the same last line with or
    // without its newline.
    if (!text.empty() && text.back() != '\n') {
        out.errors.push_back("the last line has no newline");
    }
    // helped holds names with a HELP line, sampled those with at least one sample, and finished
    // those that another family has followed. TYPE lines need no set, as out.types records them.
    std::set<std::string> helped, sampled, finished;
    std::string current;  // the family whose samples come now
    std::istringstream lines(text);
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            // Both prefixes are seven characters long and first differ at index 2, which is H or
            // T.
            const bool help = line[2] == 'H';
            std::istringstream words(line.substr(7));
            std::string name, rest;
            words >> name;
            // The rest of the line is taken whole, so help text may contain blanks, while a type
            // must match one of the five words exactly. A HELP line without text is accepted.
            std::getline(words >> std::ws, rest);
            if (!metric_name(name)) {
                error(n, "bad metric name '" + name + "'");
            }
            if (sampled.count(name)) {
                error(n, "HELP or TYPE after a sample of " + name);
            }
            // For HELP the insert both tests and records the name. For TYPE this is a test alone,
            // and the name is recorded further down.
            if (help ? !helped.insert(name).second : out.types.count(name) > 0) {
                error(n, "second HELP or TYPE for " + name);
            }
            if (!help) {
                if (rest != "counter" && rest != "gauge" && rest != "histogram" &&
                    rest != "summary" && rest != "untyped") {
                    error(n, "bad type '" + rest + "'");
                }
                // A bad type is stored too, so that the family's samples are not reported as
                // lacking a TYPE as well.
                out.types[name] = rest;
            }
            if (name != current) {
                finished.insert(current);
                current = name;
            }
            continue;
        }
        // Scrapers skip plain comments and empty lines, but here they count as errors: the metrics
        // text is expected to hold nothing but HELP, TYPE and samples.
        if (line.empty() || line[0] == '#') {
            error(n, "a comment or an empty line");
            continue;
        }
        // This index is the cursor for the rest of the line. Each stage below leaves it on the
        // first character that it has not used.
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') {
            ++i;
        }
        const std::string name = line.substr(0, i);
        if (!metric_name(name)) {
            error(n, "bad metric name '" + name + "'");
        }
        std::string labels;
        if (i < line.size() && line[i] == '{') {
            ++i;
            std::string key = "{";
            // Each round reads one label and the comma after it, if there is one. {a="1",b="2"}
            // builds {a=1,b=2 and the closing brace is added after the loop.
            while (i < line.size() && line[i] != '}') {
                std::size_t eq = line.find('=', i);
                // The bound on eq + 1 comes before the access. After this break the cursor still
                // stands on the bad label, so the line usually fails the blank check below too and
                // stores no sample.
                if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
                    error(n, "a label without =\"");
                    break;
                }
                const std::string label = line.substr(i, eq - i);
                if (!label_name(label)) {
                    error(n, "bad label name '" + label + "'");
                }
                std::string value;
                i = eq + 2;
                for (; i < line.size() && line[i] != '"'; ++i) {
                    // Stepping over the backslash keeps an escaped quote from ending the value:
                    // q\" gives q". Only the character after the backslash goes into the key, so
                    // \n becomes the letter n.
                    if (line[i] == '\\') {
                        if (++i >= line.size() ||
                            (line[i] != '\\' && line[i] != '"' && line[i] != 'n')) {
                            error(n, "a bad escape in a label value");
                            break;
                        }
                    }
                    value += line[i];
                }
                if (i >= line.size()) {
                    error(n, "an unterminated label value");
                    break;
                }
                ++i;  // the closing quote
                key += label + "=" + value;
                if (i < line.size() && line[i] == ',') {
                    key += ",";
                    ++i;
                }
            }
            // A value or label list that runs off the end arrives here, and the line is given up
            // because no value can follow.
            if (i >= line.size()) {
                error(n, "labels not closed");
                continue;
            }
            ++i;  // '}'
            labels = key + "}";
        }
        if (i >= line.size() || line[i] != ' ') {
            error(n, "no blank before the value");
            continue;
        }
        std::istringstream rest(line.substr(i + 1));
        std::string value, timestamp, extra;
        // The second word may be a timestamp, which the format allows, and its content is not
        // checked. A third word means a second sample: in "x 1 2 3" extra becomes 3.
        rest >> value >> timestamp >> extra;
        char* end = nullptr;
        const double number = strtod(value.c_str(), &end);
        // The number must use up the whole word, so 1x fails at the x. The empty test is needed
        // because an empty word also leaves end on a terminator.
        if (value.empty() || *end != '\0') {
            error(n, "bad value '" + value + "'");
        }
        if (!extra.empty()) {
            error(n, "more than one sample on the line");
        }
        if (!out.types.count(name) || !helped.count(name)) {
            error(n, "sample of " + name + " before its HELP and TYPE");
        }
        if (name != current) {
            // A family that comes back after another one was seen is split: samples in the order
            // x, y, x raise the error at the second x.
            if (finished.count(name)) {
                error(n, "samples of " + name + " are not together");
            }
            finished.insert(current);
            current = name;
        }
        sampled.insert(name);
        // emplace keeps the first value when the key exists and reports that through second, so a
        // repeated series is an error and does not overwrite.
        if (!out.samples.emplace(name + labels, number).second) {
            error(n, "series " + name + labels + " twice");
        }
    }
    return out;
}

TEST(Metrics, TheReaderCatchesBrokenText) {
    const char* broken[] = {
        "x 1\n",                                                     // no HELP and TYPE
        "# HELP x h\n# TYPE x gauge\nx 1",                           // no newline at the end
        "# HELP x h\n# TYPE x gauge\nx{reason=unquoted} 1\n",        // label not quoted
        "# HELP x h\n# TYPE x gauge\nx 1 2 3\n",                     // two samples on a line
        "# HELP 1x h\n# TYPE 1x gauge\n1x 1\n",                      // name syntax
        "# HELP x h\n# TYPE x gauge\nx 1\n# TYPE x gauge\n",         // TYPE after a sample
        "# HELP x h\n# TYPE x gauge\nx{a=\"1\"} 1\nx{a=\"1\"} 2\n",  // a series twice
        "# HELP x h\n# TYPE x gauge\nx one\n",                       // not a number
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        // This asks for at least one error, not for a particular one.
        EXPECT_FALSE(parse_exposition(text).errors.empty());
    }
    // The counterpart to the broken texts: a valid sample with an escaped quote must pass, or a
    // parser that rejects everything would satisfy the loop above.
    EXPECT_TRUE(parse_exposition("# HELP x h\n# TYPE x gauge\nx{a=\"q\\\"\"} 1\n").errors.empty());
}

using Samples = std::map<std::string, double>;

TEST(Metrics, TextForStates) {
    struct MetricsCase {
        const char* name;
        MetricsState state;
        Samples expected;
    };
    MetricsState started;
    // Minutes go in and seconds come out: 15 becomes 900 in the expected series. Fields left alone
    // show their defaults, among them program_start as the last reason.
    started.idle_timeout_minutes = 15;
    started.resets = {{REASON_PROGRAM_START, 1}};

    MetricsState busy;
    busy.idle_seconds = 12.5;
    busy.idle_timeout_minutes = 30;
    busy.last_reason = REASON_CPU_USAGE;
    busy.resets = {{REASON_IMPORTANT_TRAFFIC, 4},     {REASON_CPU_USAGE, 2},
                   {REASON_IDLE_TIMER_EXPIRATION, 3}, {REASON_PROGRAM_START, 1},
                   {REASON_OPEN_CONNECTION, 1},       {REASON_SLEEP_INHIBITED, 2}};
    busy.sleeps = 2;
    busy.sleep_failures = 1;
    busy.wake_loop_guards = 3;
    busy.asleep_seconds = 3600.25;
    // Eleven significant digits must survive the text, more than the six a stream prints by
    // default. The fractions used here are exact in binary, so the maps can be compared without a
    // tolerance.
    busy.last_sleep_time = 1798074000.5;

    MetricsState unknown;
    // A number with no reason behind it must come out as the label value unknown.
    unknown.last_reason = 42;

    const MetricsCase cases[] = {
        {"just started",
         started,
         {{"idlewarden_idle_seconds", 0},
          {"idlewarden_idle_timeout_seconds", 900},
          {"idlewarden_last_reset_reason{reason=program_start}", 1},
          {"idlewarden_resets_total{reason=program_start}", 1},
          {"idlewarden_sleeps_total", 0},
          {"idlewarden_sleep_failures_total", 0},
          {"idlewarden_wake_loop_guard_total", 0},
          {"idlewarden_asleep_seconds_total", 0},
          {"idlewarden_last_sleep_timestamp_seconds", 0}}},
        {"after sleeps and resets",
         busy,
         {{"idlewarden_idle_seconds", 12.5},
          {"idlewarden_idle_timeout_seconds", 1800},
          {"idlewarden_last_reset_reason{reason=cpu_usage}", 1},
          {"idlewarden_resets_total{reason=important_traffic}", 4},
          {"idlewarden_resets_total{reason=cpu_usage}", 2},
          {"idlewarden_resets_total{reason=idle_timer_expiration}", 3},
          {"idlewarden_resets_total{reason=program_start}", 1},
          {"idlewarden_resets_total{reason=open_connection}", 1},
          {"idlewarden_resets_total{reason=sleep_inhibited}", 2},
          {"idlewarden_sleeps_total", 2},
          {"idlewarden_sleep_failures_total", 1},
          {"idlewarden_wake_loop_guard_total", 3},
          {"idlewarden_asleep_seconds_total", 3600.25},
          {"idlewarden_last_sleep_timestamp_seconds", 1798074000.5}}},
        {"no resets counted, a reason that is none",
         unknown,
         {{"idlewarden_idle_seconds", 0},
          {"idlewarden_idle_timeout_seconds", 0},
          {"idlewarden_last_reset_reason{reason=unknown}", 1},
          {"idlewarden_sleeps_total", 0},
          {"idlewarden_sleep_failures_total", 0},
          {"idlewarden_wake_loop_guard_total", 0},
          {"idlewarden_asleep_seconds_total", 0},
          {"idlewarden_last_sleep_timestamp_seconds", 0}}},
    };
    for (const MetricsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = metrics_text(c.state);
        const Exposition parsed = parse_exposition(text);
        EXPECT_EQ(parsed.errors, std::vector<std::string>()) << text;
        // Whole maps are compared, so a series too many fails just as a missing one does.
        EXPECT_EQ(parsed.samples, c.expected) << text;
        // This also runs for the state without resets, so the family must be announced with its
        // TYPE even when it has no samples. A missing name makes at() throw, which fails the test.
        EXPECT_EQ(parsed.types.at("idlewarden_resets_total"), "counter");
        EXPECT_EQ(parsed.types.at("idlewarden_sleeps_total"), "counter");
        EXPECT_EQ(parsed.types.at("idlewarden_idle_seconds"), "gauge");
        EXPECT_EQ(parsed.types.at("idlewarden_last_sleep_timestamp_seconds"), "gauge");
    }
}

class MetricsFile : public testing::Test {
  protected:
    void SetUp() override {
        // The stream is set before the call below, so whatever that call logs is captured too.
        logfile.stream = &log;
        log_startup_warnings();
    }

    std::ostringstream log;
    TempDir dir;
};

TEST_F(MetricsFile, CountsResetsFromTheTimerHook) {
    IdleTimer idle_since;
    reset_idle_timer(idle_since, REASON_CPU_USAGE);
    reset_idle_timer(idle_since, REASON_CPU_USAGE);
    reset_idle_timer(idle_since, REASON_USER_LOGGED_ON);
    const MetricsState state = current_metrics(idle_since, 3.0);
    EXPECT_EQ(state.resets,
              (std::map<int32_t, uint64_t>{{REASON_CPU_USAGE, 2}, {REASON_USER_LOGGED_ON, 1}}));
    EXPECT_EQ(state.last_reason, REASON_USER_LOGGED_ON);
    EXPECT_EQ(state.idle_seconds, 3.0);
}

TEST_F(MetricsFile, ReplacedWholeWithMode0644) {
    const mode_t old_mask = umask(077);
    edit_settings().metrics_filename =
        dir.write("idlewarden.prom", "old contents, longer than nothing\n");
    struct stat before {};
    ASSERT_EQ(stat(edit_settings().metrics_filename.c_str(), &before), 0);
    edit_settings().idle_timeout = 20;
    write_metrics(IdleTimer{}, 61.0);
    umask(old_mask);

    struct stat info {};
    ASSERT_EQ(stat(edit_settings().metrics_filename.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_NE(info.st_ino, before.st_ino);  // a new file renamed over the old one
    const std::string text = read_text(edit_settings().metrics_filename);
    EXPECT_EQ(text, metrics_text(current_metrics(IdleTimer{}, 61.0)));
    EXPECT_NE(text.find("\nidlewarden_idle_timeout_seconds 1200\n"), std::string::npos);
    // Nothing left behind in the directory.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
    }
    EXPECT_EQ(files, 1);
    EXPECT_EQ(log.str(), "");
}

TEST_F(MetricsFile, FailureWarnedOnceUntilAWriteSucceeds) {
    edit_settings().metrics_filename = dir.file("missing/idlewarden.prom");
    write_metrics(IdleTimer{}, 1.0);
    write_metrics(IdleTimer{}, 2.0);
    const std::string warning =
        "WARNING - Cannot write metrics file " + edit_settings().metrics_filename + ": No such file or directory";
    auto warnings = [&] {
        std::size_t count = 0;
        for (std::size_t at = log.str().find(warning); at != std::string::npos;
             at = log.str().find(warning, at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_EQ(warnings(), 1u) << log.str();
    std::filesystem::create_directory(dir.file("missing"));
    write_metrics(IdleTimer{}, 3.0);
    EXPECT_EQ(warnings(), 1u);
    EXPECT_TRUE(std::filesystem::exists(edit_settings().metrics_filename));
    std::filesystem::remove_all(dir.file("missing"));
    write_metrics(IdleTimer{}, 4.0);
    EXPECT_EQ(warnings(), 2u) << log.str();
}

}  // namespace
