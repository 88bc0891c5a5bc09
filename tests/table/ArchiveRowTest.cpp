// The listing's rows of archive records (CSV with RFC 4180 quoting, tab-separated, JSON): texts
// decoded like every archive text, the same row whatever bytes lie after a field's length.
#include "ArchiveQuery.h"

#include <QString>
#include <array>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>

namespace {

// The row as RFC 4180 defines it, built from each field's decoded text.
std::string expectedRow(const char* rec) {
    std::string row;
    for (int f = 0; f < ArchiveFieldCount; ++f) {
        const std::string text = archiveFieldText(rec, f).toStdString();
        row += f ? "," : "";
        if (text.find_first_of(",\"\r\n") == std::string::npos) {
            row += text;
            continue;
        }
        row += '"';
        for (char c : text) {
            row += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        row += '"';
    }
    return row + "\r\n";
}

// Tab-separated, each text on its line: backslash, tab, CR and LF escaped.
std::string expectedTabRow(const char* rec) {
    std::string row;
    for (int f = 0; f < ArchiveFieldCount; ++f) {
        row += f ? "\t" : "";
        for (char c : archiveFieldText(rec, f).toStdString()) {
            switch (c) {
            case '\\':
                row += "\\\\";
                break;
            case '\t':
                row += "\\t";
                break;
            case '\r':
                row += "\\r";
                break;
            case '\n':
                row += "\\n";
                break;
            default:
                row += c;
            }
        }
    }
    return row + "\n";
}

// The JSON line as nlohmann::json writes the object: the texts as strings, the pass a number.
std::string expectedJsonRow(const char* rec) {
    nlohmann::ordered_json obj;
    for (int f = 0; f < ArchiveChecknoField; ++f) {
        obj[archiveFields()[f].name] = archiveFieldText(rec, f).toStdString();
    }
    obj[archiveFields()[ArchiveChecknoField].name] = archiveCheckno(rec);
    return obj.dump() + "\n";
}

// Every form of the row, appended after text already in the buffer.
void expectRowsOf(const char* rec, const std::string& where) {
    std::string row = "prefix,";
    appendArchiveCsvRow(row, rec);
    EXPECT_EQ(row, "prefix," + expectedRow(rec)) << "CSV, " << where;
    row = "prefix\t";
    appendArchiveTabRow(row, rec);
    EXPECT_EQ(row, "prefix\t" + expectedTabRow(rec)) << "tabs, " << where;
    row = "prefix\n";
    appendArchiveJsonRow(row, rec);
    EXPECT_EQ(row, "prefix\n" + expectedJsonRow(rec)) << "JSON, " << where;
}

using Record = std::array<char, MeasuresSize>;

void setField(Record& rec, int field, const std::string& bytes, int lengthByte = -1) {
    const ArchiveField& f = archiveFields()[field];
    rec[f.offset] = static_cast<char>(lengthByte >= 0 ? lengthByte : int(bytes.size()));
    for (std::size_t i = 0; i < bytes.size() && int(i) < f.capacity; ++i) {
        rec[f.offset + 1 + i] = bytes[i];
    }
}

Record plainRecord() {
    Record rec{};
    const char* texts[] = {"12345678", "11",         "07",       "100.125", "101.25",
                           "102.375",  "103.5",      "1000",     "1010",    "1020",
                           "1030",     "20.10",      "20.20",    "20.30",   "20.40",
                           "10",       "07.03.2024", "14:05:09", " 45.30",  " 40.10"};
    for (int f = 0; f < ArchiveChecknoField; ++f) {
        setField(rec, f, texts[f]);
    }
    rec[MeasuresChecknoOffset] = 2;
    return rec;
}

TEST(ArchiveRow, QuotingEscapesAndTextsInEveryField) {
    struct Case {
        const char* name;
        std::string bytes;
        int lengthByte; // -1: the text's own length
    };
    const Case cases[] = {
        {"comma", "45,3", -1},
        {"quote", "4\"0", -1},
        {"only quotes", "\"\"", -1},
        {"CR", "a\rb", -1},
        {"LF", "a\nb", -1},
        {"tab", "a\tb", -1},
        {"backslashes", "\\n\\", -1},
        {"zero byte", std::string("a\0b", 3), -1},
        {"controls", "\x01\b\f\x1F", -1},
        {"DEL", "a\x7F", -1},
        {"Windows-1251", "\xC8\xE2\xE0\xED", -1},                  // Иван
        {"Windows-1251 of three UTF-8 bytes", "\x85\x88\x98", -1}, // … € and the unassigned
        {"UTF-8", "\xD0\x98\xD0\xB2", -1},                         // Ив
        {"UTF-8 with comma", "\xD0\x98,", -1},
        {"UTF-8 byte-order mark and a four-byte character", "\xEF\xBB\xBF\xF0\x9F\x98\x80", -1},
        {"a surrogate in UTF-8 form (not UTF-8)", "\xED\xA0\x80", -1},
        {"empty", "", -1},
        {"length above capacity", "1234567890123456", 200},
        {"length above capacity over zeros", "x", 34}, // the length byte is a quote
        {"ten characters (length byte is LF)", "0123456789", -1},
        {"nine characters (length byte is a tab)", "012345678", -1},
        {"thirteen characters (length byte is CR)", "0123456789abc", -1},
    };
    expectRowsOf(plainRecord().data(), "the plain record");
    for (const Case& c : cases) {
        for (int field = 0; field < ArchiveChecknoField; ++field) {
            Record rec = plainRecord();
            setField(rec, field, c.bytes, c.lengthByte);
            expectRowsOf(rec.data(),
                         c.name + std::string(" in field ") + archiveFields()[field].name);
        }
    }
}

TEST(ArchiveRow, BytesAfterTheLengthNeverShow) {
    // Old files hold stale bytes after a shorter text: commas, quotes, line ends, tabs,
    // backslashes, high bytes, zeros.
    std::mt19937 random(42);
    for (int n = 0; n < 2000; ++n) {
        Record rec = plainRecord();
        for (int f = 0; f < ArchiveChecknoField; ++f) {
            const ArchiveField& field = archiveFields()[f];
            const int length = static_cast<int>(random() % (field.capacity + 1));
            rec[field.offset] = static_cast<char>(length);
            for (int i = length; i < field.capacity; ++i) {
                const char noise[] = {',', '"', '\r', '\n', '\t', '\\', '\xFF', 'x', '\0'};
                rec[field.offset + 1 + i] = noise[random() % sizeof noise];
            }
        }
        for (char& c : std::span(rec).subspan(165)) {
            c = static_cast<char>(random()); // reserved bytes and the pass number
        }
        expectRowsOf(rec.data(), "record " + std::to_string(n));
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(ArchiveRow, ADamagedRecordListsAsItsTexts) {
    // Any bytes at all: length bytes past the capacity, texts neither UTF-8 nor plain, any pass.
    std::mt19937 random(7);
    for (int n = 0; n < 2000; ++n) {
        Record rec;
        for (char& c : rec) {
            c = static_cast<char>(random() % 4 ? random() : random() % 0x20);
        }
        expectRowsOf(rec.data(), "record " + std::to_string(n));
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

} // namespace
