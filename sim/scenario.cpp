// Scenario files: the tags of a run, the board's faults, and when tags enter
// and leave the field.
#include "sim_board.h"
#include "simulation.h"
#include "tag.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace sim {

namespace {

// Upper limits of the numbers in a scenario. Each serves both the range check and the text of the
// reason, so the two agree. The code later multiplies such values by 1000, and the largest
// product, 1000000 * 1000, still fits 32 bits.
constexpr int POWERUP_MAX_MS = 1000;
constexpr int GARBLE_MAX_KHZ = 1000000;
constexpr int FIRMWARE_CLOCK_MAX_MHZ = 1000;

// Two digits make one byte, in the order written: "04a2" becomes 0x04, 0xa2. Empty text and an odd
// number of digits are refused before out is touched. A bad digit further on returns false with
// the bytes before it already in out, so out means nothing after a failure.
bool parse_hex(const std::string &text, std::vector<uint8_t> &out)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char digits[3] = {text[i], text[i + 1], 0};
        char *end;
        // strtoul alone would take a blank or a sign, and "+5" would pass as a byte, so both
        // digits are tested first. The cast is there because isxdigit is undefined for a negative
        // char.
        if (!isxdigit(static_cast<unsigned char>(digits[0])) || !isxdigit(static_cast<unsigned char>(digits[1])))
            return false;
        out.push_back(static_cast<uint8_t>(strtoul(digits, &end, 16)));
    }
    return true;
}

// Decimal only, low and high included. The first character must be a digit, because strtol would
// skip blanks and accept a sign; "-1" is therefore refused whatever the limits. out keeps its old
// value on failure, and the limits must fit an int for the final cast to be exact.
bool parse_number(const std::string &text, long low, long high, int &out)
{
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char *end;
    long v = strtol(text.c_str(), &end, 10);
    // errno catches a number too large for long, and *end catches trailing text such as "12ms".
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    out = static_cast<int>(v);
    return true;
}

// A value with %XX for any byte (a space, a control byte), as words of a
// scenario line cannot hold spaces; false for a % without two hex digits.
bool percent_decode(const std::string &text, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        std::vector<uint8_t> byte;
        // Both digits must lie inside the text: "%20" has size 3 and passes with i = 0, as 2 < 3,
        // while "%2" has size 2 and fails.
        if (i + 2 >= text.size() || !parse_hex(text.substr(i + 1, 2), byte))
            return false;
        out += static_cast<char>(byte[0]);
        // Skips the two digits; the loop's own step skips the % sign. So "a%20b" gives "a b".
        i += 2;
    }
    return true;
}

// A word of a scenario line that names one of a few values.
template <typename T> struct Choice {
    const char *value;
    T choice;
};

constexpr Choice<Memory> MEMORY_NAMES[] = {
    {"ultralight", Memory::ultralight}, {"classic", Memory::classic}, {"ntag213", Memory::ntag213},
    {"ntag215", Memory::ntag215},       {"ntag216", Memory::ntag216},
};

// One "tag" line, after the word tag; the reason on failure.
std::string parse_tag(std::istringstream &words, TagSpec &tag)
{
    // A name with '=' is refused because it is an option whose tag name was left out: in "tag
    // uid=04a2b3c4" the uid would otherwise become the name.
    if (!(words >> tag.name) || tag.name.find('=') != std::string::npos)
        return "tag needs a name";
    // The options are collected first and interpreted afterwards, so their order on the line does
    // not matter. The map hands them out sorted by key, so with several bad values the reason
    // names the first by key, not the first on the line.
    std::map<std::string, std::string> options;
    std::string word;
    while (words >> word) {
        if (word == "random-uid") {
            if (tag.random_uid)
                return "duplicate random-uid";
            tag.random_uid = true;
            continue;
        }
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0)
            return "expected KEY=VALUE, got \"" + word + "\"";
        std::string key = word.substr(0, eq);
        // emplace leaves an existing entry alone and reports it, which is how a repeated key is
        // noticed instead of one value silently winning.
        if (!options.emplace(key, word.substr(eq + 1)).second)
            return "duplicate " + key + "=";
    }
    // The two ways to give a UID exclude each other, and one of them is required. The placeholder
    // for a random UID has 4 bytes, so the choice of a default ATQA by UID length below works for
    // it too.
    if (tag.random_uid) {
        if (options.count("uid"))
            return "tag " + tag.name + " has random-uid and uid=";
        tag.uid = {RANDOM_UID0, 0x00, 0x00, 0x00};   // replaced at its first power-up
    } else if (!options.count("uid")) {
        return "tag " + tag.name + " has no uid=";
    }

    // These record which values the line gave itself; only the others get the defaults of the
    // memory type after the loop.
    bool have_atqa = false, have_sak = false, have_pages = false;
    std::vector<uint8_t> bytes;
    std::string ndef_uri, ndef_text;
    tag.memory = Memory::ultralight;
    if (options.count("memory")) {
        const std::string &m = options["memory"];
        auto named = std::find_if(std::begin(MEMORY_NAMES), std::end(MEMORY_NAMES),
                                  [&m](const Choice<Memory> &n) { return m == n.value; });
        if (named == std::end(MEMORY_NAMES))
            return "unknown memory \"" + m + "\"";
        tag.memory = named->choice;
    }
    for (const auto &[key, value] : options) {
        // The four fault options differ only in the field they fill, so they share one branch
        // below through this pointer. It is null for the other keys, and a key that no branch
        // knows ends in the last else.
        int *fault = key == "crc-error"     ? &tag.crc_error_page
                     : key == "nak"         ? &tag.nak_page
                     : key == "bad-bcc"     ? &tag.bad_bcc_level
                     : key == "mute-select" ? &tag.mute_select_level
                                            : nullptr;
        if (key == "memory") {
            continue;
        } else if (key == "uid") {
            if (!parse_hex(value, tag.uid) || (tag.uid.size() != 4 && tag.uid.size() != 7 && tag.uid.size() != 10))
                return "uid must be 8, 14 or 20 hex digits";
        } else if (key == "atqa") {
            if (value.size() != 4 || !parse_hex(value, bytes))
                return "atqa must be 4 hex digits";
            // The first byte goes into the high half, as TagSpec::atqa wants it: "4400" gives 0x44
            // << 8 | 0x00 = 0x4400.
            tag.atqa = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
            have_atqa = true;
        } else if (key == "sak") {
            if (value.size() != 2 || !parse_hex(value, bytes))
                return "sak must be 2 hex digits";
            tag.sak = bytes[0];
            have_sak = true;
        } else if (key == "pages") {
            // Eight digits are one page of 4 bytes. An empty value passes the remainder test, as 0
            // % 8 is 0, but parse_hex refuses it.
            if (value.size() % 8 != 0 || !parse_hex(value, tag.memory_bytes))
                return "pages must be a multiple of 8 hex digits";
            have_pages = true;
        } else if (key == "key") {
            if (value.size() != 12 || !parse_hex(value, bytes))
                return "key must be 12 hex digits";
            std::copy(bytes.begin(), bytes.end(), tag.key.begin());
        } else if (key == "ndef-uri" || key == "ndef-text") {
            // An empty value is refused here because an empty string means "not given" when the
            // NDEF message is written at the end.
            if (!percent_decode(value, key == "ndef-uri" ? ndef_uri : ndef_text) || value.empty())
                return key + " must be text, with %XX for a space or any other byte";
        } else if (key == "powerup") {
            int ms = 0;
            if (!parse_number(value, 0, POWERUP_MAX_MS, ms))
                return "powerup must be a time in ms, 0 to " + std::to_string(POWERUP_MAX_MS);
            tag.powerup_us = static_cast<uint32_t>(ms) * 1000u;
        } else if (fault) {
            // Cascade levels count from 1 to 3, pages from 0 to 255. The -1 that stands for no
            // fault cannot be written on a line, as parse_number takes no sign.
            bool level = key == "bad-bcc" || key == "mute-select";
            if (!parse_number(value, level ? 1 : 0, level ? 3 : 255, *fault))
                return key + (level ? " must be a cascade level 1 to 3" : " must be a page number 0 to 255");
        } else {
            return "unknown key or fault \"" + key + "\"";
        }
    }
    // The defaults wait until the loop is done, since they depend on the memory type and the ATQA
    // also on the length of the UID.
    if (!have_atqa)
        tag.atqa = default_atqa(tag.memory, tag.uid.size());
    if (!have_sak)
        tag.sak = default_sak(tag.memory);
    // Without pages the memory is the default of its type. Given pages are used as they are for an
    // ultralight; for a classic they are filled up with zeros to whole 16-byte blocks, so 20 bytes
    // become (20 + 15) / 16 * 16 = 32.
    if (!have_pages)
        set_default_memory(tag);
    else if (tag.memory == Memory::classic)
        tag.memory_bytes.resize((tag.memory_bytes.size() + 15) / 16 * 16, 0);
    else if (tag.memory != Memory::ultralight) {
        // An NTAG21x keeps its size: the pages given begin its memory.
        const std::vector<uint8_t> given = tag.memory_bytes;
        // This replaces memory_bytes, hence the copy taken above. The size test must come before
        // std::copy, which would otherwise write past the end of the memory.
        set_default_memory(tag);
        if (given.size() > tag.memory_bytes.size())
            return "pages are more than the tag's memory";
        std::copy(given.begin(), given.end(), tag.memory_bytes.begin());
    }
    // Comes last, when the tag's memory has its final type and size. The reason that write_ndef
    // returns becomes that of the whole line.
    if (!ndef_uri.empty() || !ndef_text.empty())
        return write_ndef(tag, ndef_uri, ndef_text);
    return "";
}

// "garble-above=KHZ" of a board line or event; the reason on failure.
std::string parse_garble(const std::string &word, uint32_t &khz)
{
    // The word must begin with "garble-above=", which both callers test first; substr would throw
    // on a word shorter than that. khz is set only on success.
    int value = 0;
    if (!parse_number(word.substr(std::strlen("garble-above=")), 1, GARBLE_MAX_KHZ, value))
        return "garble-above must be a clock in kHz, 1 to " + std::to_string(GARBLE_MAX_KHZ);
    khz = static_cast<uint32_t>(value);
    return "";
}

// The entries of "compatible=VENDOR,MODEL,VENDOR,MODEL...", each as the
// device tree holds it, NUL-terminated; the reason on failure.
std::string parse_compatible(const std::string &list, std::string &out)
{
    std::vector<std::string> parts;
    std::istringstream items(list);
    for (std::string part; std::getline(items, part, ',');)
        parts.push_back(part);
    // getline yields no empty part after a trailing comma, so "a,b," would pass as "a,b" without
    // the look at list.back(). An empty list never gets that far, since parts.empty() is tested
    // first.
    if (parts.empty() || parts.size() % 2 != 0 || list.back() == ',' ||
        std::any_of(parts.begin(), parts.end(), [](const std::string &p) { return p.empty(); }))
        return "compatible takes VENDOR,MODEL entries, comma-separated";
    out.clear();
    // "a,b,c,d" becomes "a,b" NUL "c,d" NUL. The NUL is appended as a char, since a string literal
    // would end before it, and the result has the same form as the lists in the SoC table.
    for (size_t i = 0; i < parts.size(); i += 2)
        out += parts[i] + "," + parts[i + 1] + '\0';
    return "";
}

bool parse_time(const std::string &text, double &out)
{
    // Requiring a digit or a point keeps out signs, blanks and the words "inf" and "nan", all of
    // which strtod would take. Times are thus never negative.
    if (text.empty() || !(isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
        return false;
    char *end;
    errno = 0;
    out = strtod(text.c_str(), &end);
    // A lone "." converts nothing, so end stays on it and the text is refused; "1e999" fails by
    // its range error. out may have been written even when the result is false.
    return errno == 0 && *end == '\0' && std::isfinite(out);
}

// Neither table lists "none": it is the state of a scenario without such a line and cannot be
// asked for.
constexpr Choice<Scenario::Spi0Node> spi0_nodes[] = {{"okay", Scenario::Spi0Node::okay},
                                                      {"disabled", Scenario::Spi0Node::disabled}};
constexpr Choice<Scenario::SpidevFault> spidev_faults[] = {{"missing", Scenario::SpidevFault::missing},
                                                           {"denied", Scenario::SpidevFault::denied},
                                                           {"busy", Scenario::SpidevFault::busy}};

// "KEY=VALUE" of a board line, VALUE one of the choices; the reason on failure.
template <typename T, size_t N> std::string parse_choice(const std::string &word, const Choice<T> (&choices)[N], T &out)
{
    // The callers match the "KEY=" prefix before they call, so the '=' is there. The loop gathers
    // the names while it searches, and they are used only if no choice matched.
    const size_t eq = word.find('=');
    const std::string value = word.substr(eq + 1);
    std::string names;
    for (const Choice<T> &c : choices) {
        if (value == c.value) {
            out = c.choice;
            return "";
        }
        // The address tells the last choice from the others, which gives "missing, denied or busy"
        // for three choices and "okay or disabled" for two.
        names += std::string(names.empty() ? "" : &c == &choices[N - 1] ? " or " : ", ") + c.value;
    }
    return word.substr(0, eq) + " takes " + names + ", not \"" + value + "\"";
}

// One event line; the reason on failure.
std::string parse_event(const std::string &time, std::istringstream &words, Scenario &out)
{
    Event e;
    // A line that begins with neither "tag" nor "board" has to begin with a time, so a misspelt
    // first word ends up here as an unknown item.
    if (!parse_time(time, e.time_s))
        return "unknown item \"" + time + "\"";
    if (!out.events.empty() && out.events.back().kind == Event::Kind::end)
        return "event after end";
    // Simulation::advance walks the events in order and stops at the first one that is not yet
    // due, so their times must not decrease. Equal times are fine and run in the order of the
    // file.
    if (!out.events.empty() && e.time_s < out.events.back().time_s)
        return "time goes back";
    std::string what;
    words >> what;
    if (what == "end") {
        e.kind = Event::Kind::end;
    } else if (what == "board") {
        std::string fault;
        words >> fault;
        if (fault == "reset") {
            e.kind = Event::Kind::reset;
        } else if (fault.rfind("garble-above=", 0) == 0) {
            e.kind = Event::Kind::garble;
            if (std::string reason = parse_garble(fault, e.khz); !reason.empty())
                return reason;
        } else {
            return "a board event is \"board reset\" or \"board garble-above=KHZ\"";
        }
    } else if (what == "enter" || what == "leave") {
        e.kind = what == "enter" ? Event::Kind::enter : Event::Kind::leave;
        if (!(words >> e.tag))
            return what + " needs a tag name";
    } else if (what == "wait") {
        std::string until;
        words >> until;
        // The path is read only after "file"; if it is missing, the read fails and the line falls
        // through to the reason below.
        if (until == "command")
            e.kind = Event::Kind::wait_command;
        else if (until == "file" && words >> e.path)
            e.kind = Event::Kind::wait_file;
        else
            return "wait needs \"command\" or \"file PATH\"";
    } else {
        return "unknown event \"" + what + "\"";
    }
    // Reached only by a well-formed event, so after an empty reason the caller finds this event at
    // the back of the list.
    out.events.push_back(e);
    return "";
}

bool defined(const Scenario &s, const std::string &name)
{
    for (const TagSpec &t : s.tags)
        if (t.name == name)
            return true;
    return false;
}

} // namespace

bool parse_scenario(std::istream &in, const std::string &file, Scenario &out, std::string &error)
{
    // Nothing from an earlier scenario survives. After a failure out holds what was read before
    // the bad line and is not fit for use.
    out = Scenario{};
    std::vector<std::pair<int, std::string>> used;   // line and tag name of each event
    std::string line;
    int number = 0;
    auto fail = [&](int at, const std::string &reason) {
        error = file + ":" + std::to_string(at) + ": " + reason;
        return false;
    };
    while (std::getline(in, line)) {
        number++;
        // A '#' starts a comment anywhere in the line, even inside a value, so NDEF text needs %23
        // for it. Without one, find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string first, rest;
        // Blank and comment lines are skipped but already counted, so the numbers in the reasons
        // match the file.
        if (!(words >> first))
            continue;
        std::string reason;
        if (first == "tag") {
            TagSpec tag;
            reason = parse_tag(words, tag);
            // Looked up before the tag is added, as it would otherwise find itself.
            if (reason.empty() && defined(out, tag.name))
                reason = "duplicate tag " + tag.name;
            if (reason.empty())
                out.tags.push_back(tag);
        } else if (first == "board") {
            std::string what;
            words >> what;
            if (what == "init-fails") {
                out.init_fails = true;
            } else if (what == "no-chip") {
                out.no_chip = true;
                std::string level;
                // The level is optional. "miso=1" changes nothing, because floating_miso starts as
                // 0xFF.
                if (words >> level) {
                    if (level == "miso=0")
                        out.floating_miso = 0x00;
                    else if (level != "miso=1")
                        reason = "no-chip takes miso=0 or miso=1, not \"" + level + "\"";
                }
            } else if (what.rfind("version=", 0) == 0) {
                std::vector<uint8_t> version;
                // "version=" has 8 characters, so 10 leaves exactly two digits: "version=92" gives
                // 0x92.
                if (what.size() != 10 || !parse_hex(what.substr(8), version))
                    reason = "version must be 2 hex digits";
                else
                    out.version = version[0];
            } else if (what == "reader=ce1") {
                out.reader_chip_select = 1;
            } else if (what.rfind("soc=", 0) == 0) {
                out.soc = what.substr(4);
                // Checked here so that a bad name is reported with its line; the constructor of
                // Simulation would throw on it.
                if (find_soc(out.soc) == nullptr)
                    reason = "unknown SoC \"" + out.soc + "\"";
            } else if (what == "gpiomem") {
                out.gpiomem = true;
            } else if (what == "mem=refused") {
                out.mem_refused = true;
            } else if (what == "kernel-spi") {
                out.kernel_spi = true;
            } else if (what == "mem=strict") {
                out.mem_strict = true;
            } else if (what.rfind("spi0-node=", 0) == 0) {
                reason = parse_choice(what, spi0_nodes, out.spi0_node);
            } else if (what.rfind("kernel-spi-after=", 0) == 0) {
                if (!parse_time(what.substr(std::strlen("kernel-spi-after=")), out.kernel_spi_after_s))
                    reason = "kernel-spi-after must be a time in seconds";
            } else if (what.rfind("spidev=", 0) == 0) {
                reason = parse_choice(what, spidev_faults, out.spidev);
            } else if (what.rfind("garble-above=", 0) == 0) {
                reason = parse_garble(what, out.garble_above_khz);
            } else if (what.rfind("firmware-clock=", 0) == 0) {
                int mhz = 0;
                if (!parse_number(what.substr(std::strlen("firmware-clock=")), 1, FIRMWARE_CLOCK_MAX_MHZ, mhz))
                    reason = "firmware-clock must be a clock in MHz, 1 to " + std::to_string(FIRMWARE_CLOCK_MAX_MHZ);
                else
                    out.firmware_clock_mhz = static_cast<uint32_t>(mhz);
            } else if (what.rfind("compatible=", 0) == 0) {
                reason = parse_compatible(what.substr(std::strlen("compatible=")), out.compatible);
            } else {
                reason = "unknown board line \"" + what + "\"";
            }
        } else {
            reason = parse_event(first, words, out);
            // Only enter and leave fill in a tag name. It is checked after the last line, when all
            // tags are known, and the line number is kept for the reason.
            if (reason.empty() && !out.events.back().tag.empty())
                used.emplace_back(number, out.events.back().tag);
        }
        // The branches above read just the words they need, so anything left over is an error, as
        // in "board gpiomem now". An earlier reason takes precedence.
        if (reason.empty() && words >> rest)
            reason = "unexpected \"" + rest + "\"";
        if (!reason.empty())
            return fail(number, reason);
    }
    // events may name tags defined further down
    for (const auto &[at, name] : used)
        if (!defined(out, name))
            return fail(at, "unknown tag " + name);
    return true;
}

// The path also serves as the file name in the reasons of parse_scenario, so both kinds of failure
// begin with it.
bool load_scenario(const std::string &path, Scenario &out, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + strerror(errno);
        return false;
    }
    return parse_scenario(in, path, out, error);
}

} // namespace sim
