/*
 * Checks the archive of fixed-size records from its bytes up to saves and loads. Rows of a
 * MeterTable go through saveLocalOnly into a file and are read back either as raw bytes, by
 * decodeMeasures, or into a table by LoadOldTest; the record tests work on bytes in memory alone.
 * The file tests share a fixture with a temporary directory, a table and a source of panel
 * temperatures, and must create the archive first, because a save refuses to. Where a test needs
 * other rights, a resource limit or a rival process, it forks and judges the child by its exit
 * status, some by text sent through a pipe as well.
 */
#include "Archive.h"

#include "AnsiText.h"
#include "MeterTable.h"
#include "RegularFile.h"
#include "TableFixtures.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// EXPECT is used because the ASSERT macros return without a value and so compile only in void
// functions. When the open fails, the caller goes on with empty bytes and its own comparison fails
// as well.
QByteArray readAll(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// Replaces whatever the file held. The QFile closes on return, so the bytes are in the file before
// the caller opens it again. A failed ASSERT leaves only this helper, and the calling test
// continues.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Length byte and text of the short string at `offset`.
std::pair<int, QByteArray> shortString(const QByteArray& rec, int offset) {
    // Without the cast a length above 127 would turn negative where char is signed: 200 would read
    // as -56. The length is not held to the field's capacity, so the record must be well formed.
    const int length = static_cast<unsigned char>(rec[offset]);
    return {length, rec.mid(offset + 1, length)};
}

// Each text differs from the others, so two swapped fields would show up in the layout test, and
// each fits its field, so nothing is cut. The leading spaces of the temperatures belong to the
// stored text.
measures sampleRecord() {
    measures m;
    m.serial = QStringLiteral("4711");
    m.address = QStringLiteral("11");
    m.deviceType = QStringLiteral("04");
    m.value1 = QStringLiteral("100.000");
    m.value2 = QStringLiteral("101.000");
    m.value3 = QStringLiteral("102.000");
    m.value4 = QStringLiteral("103.000");
    m.pulses1 = QStringLiteral("0");
    m.pulses2 = QStringLiteral("1200");
    m.pulses3 = QStringLiteral("2400");
    m.pulses4 = QStringLiteral("6200");
    m.deltaT1 = QStringLiteral("5.01");
    m.deltaT2 = QStringLiteral("5.02");
    m.deltaT3 = QStringLiteral("5.03");
    m.deltaT4 = QStringLiteral("N/A");
    m.diffPulses = QStringLiteral("5000");
    m.msrDate = QStringLiteral("07.03.2024");
    m.msrTime = QStringLiteral("14:05:09");
    m.forwardTemp = QStringLiteral(" 45.30");
    m.returnTemp = QStringLiteral(" 40.10");
    m.checkno = 3;
    return m;
}

// A record whose short strings hold the given bytes, in the order of `fields`.
QByteArray rawRecord(const std::vector<std::pair<int, QByteArray>>& fields, qint32 checkno = 0) {
    // Starting from zeros makes every field that is not listed an empty string, since its length
    // byte is 0.
    QByteArray rec(MeasuresSize, '\0');
    qToLittleEndian<qint32>(checkno, rec.data() + MeasuresChecknoOffset);
    for (const auto& [offset, bytes] : fields) {
        // The bytes go in as given, with no conversion and no check against the capacity, which
        // lets a test store Windows-1251 texts directly. As many bytes are replaced as are
        // inserted, so the record keeps its size; the caller must keep each text within its field.
        rec[offset] = static_cast<char>(bytes.size());
        rec.replace(offset + 1, bytes.size(), bytes);
    }
    return rec;
}

TEST(ArchiveRecord, LayoutOfThe4711Example) {
    const MeasuresBytes bytes = encodeMeasures(sampleRecord());
    const QByteArray rec(bytes.data(), MeasuresSize);
    // Length byte 04, then the digits 34 37 31 31 of "4711".
    EXPECT_EQ(rec.left(5), QByteArray::fromHex("0434373131"));
    EXPECT_EQ(rec.mid(168, 4), QByteArray::fromHex("03000000"));
    const struct {
        int offset;
        int capacity;
        const char* text;
    } fields[] = {
        {0, 16, "4711"},         {17, 3, "11"},        {21, 2, "04"},       {24, 10, "100.000"},
        {35, 10, "101.000"},     {46, 10, "102.000"},  {57, 10, "103.000"}, {68, 6, "0"},
        {75, 6, "1200"},         {82, 6, "2400"},      {89, 6, "6200"},     {96, 6, "5.01"},
        {103, 6, "5.02"},        {110, 6, "5.03"},     {117, 6, "N/A"},     {124, 6, "5000"},
        {131, 10, "07.03.2024"}, {142, 8, "14:05:09"}, {151, 6, " 45.30"},  {158, 6, " 40.10"},
    };
    // `next` is where the following field has to start: its predecessor's offset, plus one length
    // byte, plus the capacity. The serial gives 0 + 1 + 16 = 17, the address 17 + 1 + 3 = 21.
    int next = 0;
    for (const auto& f : fields) {
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(f.offset, next); // fields follow each other without gaps
        const auto [length, text] = shortString(rec, f.offset);
        EXPECT_EQ(length, static_cast<int>(std::strlen(f.text)));
        EXPECT_EQ(text, QByteArray(f.text));
        // The bytes behind the text are zero.
        EXPECT_EQ(rec.mid(f.offset + 1 + length, f.capacity - length),
                  QByteArray(f.capacity - length, '\0'));
        next = f.offset + 1 + f.capacity;
    }
    // The last field ends at 158 + 1 + 6 = 165. Three zero bytes bring the pass number to offset
    // 168, and its four bytes complete the 172 of a record.
    EXPECT_EQ(next, 165);
    EXPECT_EQ(rec.mid(165, 3), QByteArray(3, '\0'));
    EXPECT_EQ(rec.mid(MeasuresChecknoOffset, 4), QByteArray::fromHex("03000000"));

    const measures back = decodeMeasures(rec.constData());
    EXPECT_EQ(back.msrDate, QStringLiteral("07.03.2024"));
    EXPECT_EQ(back.returnTemp, QStringLiteral(" 40.10"));
    EXPECT_EQ(back.checkno, 3);
    // Encoding the decoded record must give the same bytes again, padding included, so a load
    // followed by a save does not alter a record like this one.
    EXPECT_EQ(encodeMeasures(back), bytes);
}

TEST(ArchiveRecord, CheckNoIsLittleEndianSigned) {
    measures m;
    m.checkno = -2;
    const MeasuresBytes bytes = encodeMeasures(m);
    // -2 is FFFFFFFE in two's complement, stored lowest byte first as FE FF FF FF. An unsigned or
    // byte-swapped reading would not come back as -2.
    EXPECT_EQ(QByteArray(bytes.data() + 168, 4), QByteArray::fromHex("feffffff"));
    EXPECT_EQ(decodeMeasures(bytes.data()).checkno, -2);
}

TEST(ArchiveRecord, TextsStartingWithAByteOrderMarkLoadBackWhole) {
    measures m;
    // U+FEFF takes three bytes in UTF-8 (EF BB BF), so the serial needs 3 + 4 = 7 bytes and the
    // time 3 + 3 = 6. A decoder that drops a leading byte-order mark would return a shorter text
    // than was saved, and the comparisons below would fail.
    m.serial = QChar(0xFEFF) + QStringLiteral("4711");
    m.msrTime = QChar(0xFEFF) + QStringLiteral("1:2");
    const MeasuresBytes bytes = encodeMeasures(m);
    EXPECT_EQ(QByteArray(bytes.data(), 8), QByteArray::fromHex("07efbbbf34373131"));
    const measures back = decodeMeasures(bytes.data());
    EXPECT_EQ(back.serial, m.serial);
    EXPECT_EQ(back.msrTime, m.msrTime);

    QByteArray rec(bytes.data(), MeasuresSize);
    QBuffer buffer(&rec);
    buffer.open(QIODevice::ReadOnly);
    std::vector<QString> found;
    // The search treats the mark as part of the serial too: the text with it finds the record, the
    // bare "4711" does not.
    scanArchive(buffer, m.serial, [&](const measures& r) { found.push_back(r.serial); });
    EXPECT_EQ(found, std::vector<QString>{m.serial});
    // The first scan has read the buffer to its end; without going back the second would find
    // nothing whatever the serial was.
    buffer.seek(0);
    found.clear();
    scanArchive(buffer, QStringLiteral("4711"),
                [&](const measures& r) { found.push_back(r.serial); });
    EXPECT_TRUE(found.empty());
}

TEST(ArchiveRecord, LengthByteAboveCapacityReadsAsCapacity) {
    // The fill sets every length byte to 'x', which is 120 and above each capacity. The three
    // lines below then pick the telling cases: a length that is negative as a signed char, one
    // that is a single byte too long, and a zero with stale bytes behind it, which must read as
    // empty.
    QByteArray rec(MeasuresSize, 'x');
    rec[0] = char(200); // serial, capacity 16
    rec[17] = char(4);  // address, capacity 3
    rec[142] = char(0); // msrTime empty
    const measures m = decodeMeasures(rec.constData());
    EXPECT_EQ(m.serial, QString(16, QLatin1Char('x')));
    EXPECT_EQ(m.address, QStringLiteral("xxx"));
    EXPECT_TRUE(m.msrTime.isEmpty());
}

TEST(ArchiveRecord, LongTextsAreCutOnCharacterBoundaries) {
    // `capacity` counts bytes, not characters. "aÄÄÄÄÄ" takes 1 + 5 * 2 = 11 bytes, so a plain cut
    // at 10 would leave half an Ä; the result is the 9 bytes before it. Nine Cyrillic letters take
    // 18 bytes in UTF-8 but 9 in Windows-1251, so a 16-byte field keeps them whole in the latter.
    // That way out is closed when a character has no Windows-1251 byte or when the bytes would
    // read back as different UTF-8 text.
    const struct {
        const char* name;
        QString text;
        int capacity;
        QByteArray expected;
    } cases[] = {
        {"serial of 20", QStringLiteral("12345678901234567890"), 16, "1234567890123456"},
        {"value of 12", QStringLiteral("123456.78901"), 10, "123456.789"},
        {"fits exactly", QStringLiteral("1234567890"), 10, "1234567890"},
        {"two-byte characters", QStringLiteral("ÄÄÄÄÄÄ"), 10, "ÄÄÄÄÄ"},
        {"cut would split a character", QStringLiteral("aÄÄÄÄÄ"), 10, "aÄÄÄÄ"},
        {"three-byte characters", QStringLiteral("✓✓✓✓"), 10, "✓✓✓"},
        {"four-byte character", QString::fromUtf8("ab\xF0\x9F\x98\x80"), 5, "ab"},
        {"cyrillic that fits in UTF-8", QStringLiteral("ТестТест"), 16, "ТестТест"},
        // The Windows program's code page keeps what UTF-8 would cut.
        {"longer cyrillic in Windows-1251", QStringLiteral("ТестТестТ"), 16,
         "\xD2\xE5\xF1\xF2\xD2\xE5\xF1\xF2\xD2"},
        {"cyrillic of 20 as its first 16", QStringLiteral("ТестТестТестТестТест"), 16,
         "\xD2\xE5\xF1\xF2\xD2\xE5\xF1\xF2\xD2\xE5\xF1\xF2\xD2\xE5\xF1\xF2"},
        {"a character without a Windows-1251 byte keeps UTF-8", QStringLiteral("ТестТестÄ"), 16,
         "ТестТест"},
        // C2 AB ("В«" in Windows-1251) would read back as the UTF-8 "«".
        {"Windows-1251 bytes that would read as UTF-8", QStringLiteral("В«"), 3, "В"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const QByteArray cut = shortStringBytes(tc.text, tc.capacity);
        EXPECT_EQ(cut, tc.expected);
        // Decoding the cut bytes must give a beginning of the original text, whichever of the two
        // encodings was chosen.
        EXPECT_TRUE(tc.text.startsWith(fromAnsi(cut))); // no broken character
    }
    measures m;
    m.serial = QStringLiteral("ТестТестТестТестТест");
    // Two Cyrillic letters take four bytes in UTF-8, one more than the address holds, so they are
    // stored as two Windows-1251 bytes. That is why the length checked below is 2 and not 3 or 4.
    m.address = QStringLiteral("Ад");
    const MeasuresBytes bytes = encodeMeasures(m);
    EXPECT_EQ(bytes[0], 16);
    EXPECT_EQ(bytes[17], 2); // nothing spilled into the address
    EXPECT_EQ(decodeMeasures(bytes.data()).serial, QStringLiteral("ТестТестТестТест"));
    EXPECT_EQ(decodeMeasures(bytes.data()).address, QStringLiteral("Ад"));
}

// The archive's directory with a table and panel temperatures that name their meter.
class ArchiveFileTest : public testing::Test {
protected:
    // Declared before `path`, whose initializer asks it for the directory: members are initialized
    // in the order of their declaration.
    QTemporaryDir dir;
    QString path = ArchivePath(dir.path());
    MeterTable table;
    // The meter numbers `temps` was asked for, in order of the calls, so a test can tell that a
    // save asks once per row.
    std::vector<int> meterNos;
    // Meter 1 yields " 41.50" and " 31.25", meter 4 " 44.50" and " 34.25", so a stored temperature
    // shows which row it was fetched for. Numbers above 6 yield "N/A". The lambda holds `this` and
    // writes to `meterNos`, so it must not outlive the fixture.
    PanelTempsFn temps = [this](int meterNo) {
        meterNos.push_back(meterNo);
        return meterNo <= 6 ? PanelTemps{QStringLiteral(" 4%1.50").arg(meterNo),
                                         QStringLiteral(" 3%1.25").arg(meterNo)}
                            : PanelTemps{QStringLiteral("N/A"), QStringLiteral("N/A")};
    };

    // Creates an empty archive by default. Tests that save need this call first, because a save
    // into a missing archive only reports it.
    void createArchive(const QByteArray& content = QByteArray()) { writeAll(path, content); }
    // `k` counts from zero while meters count from one: after one save into an empty archive,
    // meter 3 is record(2). The file is read anew on each call, so the result reflects the latest
    // save.
    QByteArray record(int k) { return readAll(path).mid(k * MeasuresSize, MeasuresSize); }
};

TEST_F(ArchiveFileTest, MissingArchiveIsReportedAndNeverCreated) {
    fillRows(table, {"4711|11"});
    const ArchiveSaveResult saved = saveLocalOnly(path, table, temps, 1);
    const std::string missing = "File msrs.dat does not exists in directory " +
                                QFileInfo(path).absolutePath().toStdString() + "!";
    EXPECT_EQ(saved.logLine.toStdString(), missing);
    EXPECT_EQ(saved.recordsWritten, 0);
    EXPECT_FALSE(QFile::exists(path));

    const ArchiveLoadResult loaded = LoadOldTest(path, QStringLiteral("4711"), table);
    // A missing archive is reported by the load in the same line as by the save, not as an
    // exception; other things found in the archive's place make the load throw.
    EXPECT_EQ(loaded.logLine, saved.logLine);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(dumpRows(table), Rows{"4711|11"}); // a missing archive does not clear the table
}

TEST_F(ArchiveFileTest, SaveAppendsOneRecordPerDataRow) {
    createArchive();
    fillRows(table, {"4711|11|04|100.000", "4712|12|04", "4713|13"});
    const ArchiveSaveResult saved = saveLocalOnly(path, table, temps, 2);
    EXPECT_TRUE(saved.logLine.isEmpty()) << saved.logLine.toStdString();
    EXPECT_EQ(saved.recordsWritten, 3);
    // Three records of 172 bytes.
    ASSERT_EQ(readAll(path).size(), 516);
    EXPECT_EQ(meterNos, (std::vector<int>{1, 2, 3}));
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // The array returned by record() lives until the end of the full expression, long enough
        // for decodeMeasures to read from its pointer.
        const measures m = decodeMeasures(record(k).constData());
        EXPECT_EQ(m.checkno, 2);
        EXPECT_EQ(m.serial, QStringLiteral("471%1").arg(k + 1));
        EXPECT_EQ(m.forwardTemp, QStringLiteral(" 4%1.50").arg(k + 1));
        EXPECT_EQ(m.returnTemp, QStringLiteral(" 3%1.25").arg(k + 1));
    }
    EXPECT_EQ(decodeMeasures(record(0).constData()).value1, QStringLiteral("100.000"));

    // A second save appends the same rows again and leaves the first ones as they were.
    const QByteArray first = readAll(path);
    saveLocalOnly(path, table, temps, 3);
    const QByteArray both = readAll(path);
    // Six records of 172 bytes: the three of the second save stand behind the first three, so
    // record(3) is meter 1 again and record(5) carries the second save's pass number.
    ASSERT_EQ(both.size(), 1032);
    EXPECT_EQ(both.left(516), first);
    EXPECT_EQ(decodeMeasures(record(3).constData()).serial, QStringLiteral("4711"));
    EXPECT_EQ(decodeMeasures(record(5).constData()).checkno, 3);
}

TEST_F(ArchiveFileTest, EmptyRowSavesEmptyStringsButThePanelTemperatures) {
    createArchive();
    // The table is still as the fixture made it, with one empty data row, and that row is saved as
    // a record like any other. Its temperatures come from `temps` and not from the table, so they
    // are filled in all the same.
    saveLocalOnly(path, table, temps, 1);
    const QByteArray rec = readAll(path);
    ASSERT_EQ(rec.size(), MeasuresSize);
    for (int offset :
         {0, 17, 21, 24, 35, 46, 57, 68, 75, 82, 89, 96, 103, 110, 117, 124, 131, 142}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(rec[offset], 0);
    }
    EXPECT_EQ(shortString(rec, 151).second, QByteArray(" 41.50"));
    EXPECT_EQ(shortString(rec, 158).second, QByteArray(" 31.25"));
}

TEST_F(ArchiveFileTest, MetersAboveSixStoreTheirPanelText) {
    createArchive();
    fillRows(table, {"1", "2", "3", "4", "5", "6", "7", "8", "9"});
    EXPECT_EQ(saveLocalOnly(path, table, temps, 1).recordsWritten, 9);
    // Record 6 is meter 7, the first one above six; its "N/A" is stored as the text it is.
    EXPECT_EQ(decodeMeasures(record(6).constData()).forwardTemp, QStringLiteral("N/A"));
    EXPECT_EQ(decodeMeasures(record(8).constData()).returnTemp, QStringLiteral("N/A"));
}

TEST_F(ArchiveFileTest, TornRemainderIsSkippedAndOverwritten) {
    measures old = sampleRecord();
    const MeasuresBytes oldBytes = encodeMeasures(old);
    createArchive(QByteArray(oldBytes.data(), MeasuresSize) + "Z"); // 173 bytes

    const ArchiveLoadResult loaded = LoadOldTest(path, QStringLiteral("4711"), table);
    EXPECT_EQ(loaded.matches, 1);
    // The grid counts its row 0, which holds no data, then the one match and the empty row after
    // it.
    EXPECT_EQ(table.gridRowCount(), 3);

    fillRows(table, {"4712|12"});
    saveLocalOnly(path, table, temps, 1);
    const QByteArray after = readAll(path);
    // Two whole records, 2 * 172 = 344. Had the save written behind the stray byte, the size would
    // be 345 and the new record would start one byte off for every later reader.
    ASSERT_EQ(after.size(), 344);
    EXPECT_EQ(after.left(MeasuresSize), QByteArray(oldBytes.data(), MeasuresSize));
    EXPECT_EQ(decodeMeasures(after.constData() + MeasuresSize).serial, QStringLiteral("4712"));
}

TEST_F(ArchiveFileTest, WindowsRecordsLoadWithTheirCyrillicTextsAndSurviveASaveAgain) {
    // Windows-1251 as the Windows program stored them: a serial of 12 Cyrillic letters (24
    // bytes in UTF-8, more than the field holds) and a Cyrillic time suffix.
    const QByteArray windowsSerial = "\xD2\xE5\xF1\xF2\xD2\xE5\xF1\xF2\xD2\xE5\xF1\xF2";
    // F7 is "ч" in Windows-1251, and the time suffix uses all 8 bytes of its field.
    createArchive(rawRecord({{0, windowsSerial}, {17, "12"}, {142, "14:05 \xF7."}}, 2));
    const QString serial = QStringLiteral("ТестТестТест");

    EXPECT_EQ(LoadOldTest(path, serial, table).matches, 1);
    EXPECT_EQ(dumpRows(table), (Rows{"ТестТестТест|12||||||||||||||||14:05 ч.", ""}));

    // Neither text fits its field in UTF-8: the serial needs 24 bytes of 16, the time 9 of 8. Both
    // must go out in Windows-1251 again, or the second load would show them cut. The empty row is
    // saved too, but its empty serial matches nothing, so the next load finds two records.
    saveLocalOnly(path, table, temps, 1);
    EXPECT_EQ(LoadOldTest(path, serial, table).matches, 2);
    EXPECT_EQ(dumpRows(table), (Rows{"ТестТестТест|12||||||||||||||||14:05 ч.",
                                     "ТестТестТест|12||||||||||||||||14:05 ч.", ""}));
}

TEST_F(ArchiveFileTest, LoadMatchesTheSerialExactly) {
    createArchive();
    // Only the first and fourth rows have the serial searched for. The others come close in one
    // way each: a digit more, a trailing space, a leading zero, a shorter number.
    fillRows(table, {"4711|11|04|100.000|0|N/A|101.000|1200|5.10|102.000|2400|5.20|103.000|6200|"
                     "5.30|5000|07.03.24|14:05:09|note",
                     "47110|10", "4711 |12", "4711|13|04|1.000", "04711|14", "47|15"});
    saveLocalOnly(path, table, temps, 1);

    const ArchiveLoadResult loaded = LoadOldTest(path, QStringLiteral("4711"), table);
    EXPECT_TRUE(loaded.logLine.isEmpty());
    EXPECT_EQ(loaded.matches, 2);
    // Column 18 is not stored; the last row is the empty one after the matches.
    EXPECT_EQ(dumpRows(table), (Rows{"4711|11|04|100.000|0|N/A|101.000|1200|5.10|102.000|2400|5.20|"
                                     "103.000|6200|5.30|5000|07.03.24|14:05:09",
                                     "4711|13|04|1.000", ""}));
    // The temperatures come from the last match in file order. They are not columns of the table,
    // so the result hands them over separately.
    ASSERT_TRUE(loaded.lastTemps.has_value());
    EXPECT_EQ(loaded.lastTemps->forward, QStringLiteral(" 44.50")); // meter 4's record
    EXPECT_EQ(loaded.lastTemps->ret, QStringLiteral(" 34.25"));

    // Saving right after a load appends the loaded records and one for the empty row.
    const qint64 before = readAll(path).size();
    // After the load the table holds two matches and the empty row, hence three records.
    EXPECT_EQ(saveLocalOnly(path, table, temps, 1).recordsWritten, 3);
    EXPECT_EQ(readAll(path).size(), before + 3 * MeasuresSize);
}

TEST_F(ArchiveFileTest, LoadWithoutMatchOrSerial) {
    createArchive();
    fillRows(table, {"47110|1", "4711 |2"});
    saveLocalOnly(path, table, temps, 1);

    // An empty serial does nothing at all.
    const ArchiveLoadResult none = LoadOldTest(path, QString(), table);
    EXPECT_TRUE(none.logLine.isEmpty());
    EXPECT_EQ(dumpRows(table), (Rows{"47110|1", "4711 |2"}));

    // A serial without records leaves the operator's table as it is.
    for (const char* serial : {"4711", "99999999"}) {
        SCOPED_TRACE(serial);
        // The table is filled anew for each serial so that the check at the end of the loop proves
        // this load left it alone, whatever the one before did.
        fillRows(table, {"x|1", "y|2"});
        const ArchiveLoadResult loaded = LoadOldTest(path, QString::fromLatin1(serial), table);
        EXPECT_EQ(loaded.matches, 0);
        EXPECT_FALSE(loaded.lastTemps.has_value());
        EXPECT_EQ(loaded.logLine, QStringLiteral("No record of %1 in msrs.dat.").arg(serial));
        EXPECT_EQ(dumpRows(table), (Rows{"x|1", "y|2"}));
    }
}

TEST_F(ArchiveFileTest, ReadOnlyArchiveKeepsItsRecordsAndStillLoads) {
    createArchive();
    fillRows(table, {"4711|11"});
    saveLocalOnly(path, table, temps, 1);
    const QByteArray before = readAll(path);
    ASSERT_TRUE(
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    // A temporary directory is open to its owner only. The child below runs as another user and
    // must be able to enter it, or it would fail to reach the archive and the test would not get
    // as far as the write permission.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ExeOther |
                                                      QFile::ReadOther));

    // Root may write any file: the save then runs in a child without those rights.
    QString logLine;
    if (::geteuid() == 0) {
        // The pipe carries the log line back, since memory the child changes after the fork is not
        // seen by the parent.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // The group has to go first: once the user is no longer root, setgid would be refused.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(2);
            }
            const QByteArray line = saveLocalOnly(path, table, temps, 1).logLine.toUtf8();
            // The child leaves through _exit, which runs no destructors and no test framework
            // code. A normal return would let it remove the temporary directory that the parent is
            // still using.
            const bool ok = ::write(fds[1], line.constData(), line.size()) == line.size();
            ::_exit(ok ? 0 : 3);
        }
        ::close(fds[1]);
        QByteArray line;
        char buf[256];
        // The loop ends when every write end of the pipe is closed, which is why the parent closed
        // its own before reading.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
            line.append(buf, n);
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Exit status 2 means the rights could not be dropped, 3 that the log line was not written
        // in full. In both cases the text read above proves nothing.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        logLine = QString::fromUtf8(line);
    } else {
        logLine = saveLocalOnly(path, table, temps, 1).logLine;
    }
    EXPECT_EQ(logLine.toStdString(), "Exception saving file - Permission denied; nothing was saved");
    EXPECT_EQ(readAll(path), before);

    fillRows(table, {"x"});
    EXPECT_EQ(LoadOldTest(path, QStringLiteral("4711"), table).matches, 1);
}

// Anything but a regular file in the archive's place fails at once with the reason, and the
// table, the file and what stands behind a link stay as they were.
TEST_F(ArchiveFileTest, NonRegularArchiveFailsAtOnce) {
    // `make` puts the object where the archive should be, and `kind` is how the message must name
    // it; for a link that is the kind of its target. Opening the FIFO could block for want of a
    // partner and reading /dev/zero would never end, so an implementation that opened first and
    // asked later could hang here.
    const struct {
        const char* name;
        std::function<void(const QString&)> make;
        const char* kind;
    } cases[] = {
        {"directory", [](const QString& p) { ASSERT_TRUE(QDir().mkdir(p)); }, "a directory"},
        {"FIFO", [](const QString& p) { ASSERT_EQ(::mkfifo(qPrintable(p), 0600), 0); }, "a FIFO"},
        {"link to /dev/zero", [](const QString& p) { ASSERT_TRUE(QFile::link("/dev/zero", p)); },
         "a character device"},
        {"link to /dev/full", [](const QString& p) { ASSERT_TRUE(QFile::link("/dev/full", p)); },
         "a character device"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new directory for each case, so that no object of an earlier case is in the way when
        // `make` runs.
        QTemporaryDir here;
        const QString archive = ArchivePath(here.path());
        tc.make(archive);
        const QString reason = archive + QStringLiteral(" is not a regular file (%1)").arg(tc.kind);

        fillRows(table, {"4711|11"});
        const ArchiveSaveResult saved = saveLocalOnly(archive, table, temps, 1);
        EXPECT_EQ(saved.logLine,
                  QStringLiteral("Exception saving file - ") + reason + "; nothing was saved");
        EXPECT_EQ(saved.recordsWritten, 0);
        try {
            // The two operations report differently: a save puts the reason in its log line, a
            // load throws ArchiveError. The line after this call is reached only if nothing was
            // thrown.
            LoadOldTest(archive, QStringLiteral("4711"), table);
            ADD_FAILURE() << "no error reported";
        } catch (const ArchiveError& e) {
            EXPECT_EQ(QString::fromStdString(e.what()), reason);
        }
        EXPECT_EQ(dumpRows(table), Rows{"4711|11"});
    }
    // The fixture's own archive was not created in this test. A missing file has a message of its
    // own and must not be called irregular.
    EXPECT_EQ(notRegularFileText(path), QString()); // nothing there: no such complaint
}

// Runs `body` in a child process and returns the text it returned; the child has its own
// open files and locks, like a second instance of the program.
QString inChild(const std::function<QString()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    // The child works on a copy of the parent's memory, so changes to the table or other captured
    // objects stay in the child; only files and the returned text reach the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const QByteArray out = body().toUtf8();
        const bool ok = ::write(fds[1], out.constData(), out.size()) == out.size();
        ::_exit(ok ? 0 : 3);
    }
    ::close(fds[1]);
    QByteArray out;
    char buf[256];
    // The pipe is drained before the wait. In the other order a child with more text than the pipe
    // holds would block in write while the parent waited for it to exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return QString::fromUtf8(out);
}

// Several processes pressing "Save local only" at the same moment: every record arrives, and
// the rows of each save stay together and in their order.
TEST_F(ArchiveFileTest, ConcurrentSaversLoseNothing) {
    constexpr int kSavers = 4;
    constexpr int kSaves = 5;
    constexpr int kRows = 2000;
    createArchive(QByteArray(100, 'T')); // a torn remainder that the first save removes
    // A starting gate: each child blocks reading from it until no write end is left open. A child
    // therefore closes its own copy first, or it would keep itself waiting; the parent closes the
    // last one after all forks are done.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> savers;
    for (int k = 0; k < kSavers; ++k) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) > 0) {
            }
            MeterTable mine;
            // One more than the data rows, as grid row 0 holds none.
            mine.setGridRowCount(kRows + 1);
            for (int save = 0; save < kSaves; ++save) {
                for (int r = 1; r <= kRows; ++r) {
                    mine.setCell(r, 0, QStringLiteral("s%1").arg(k));
                    // Column 3 is saved as value1. The numbers run on across a saver's saves, from
                    // 1 to 5 * 2000 = 10000, so one counter per saver is enough to spot a lost,
                    // doubled or misplaced row.
                    mine.setCell(r, 3, QString::number(save * kRows + r));
                }
                if (!saveLocalOnly(path, mine, temps, 1).logLine.isEmpty()) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        savers.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]); // all savers start together
    for (pid_t pid : savers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    const QByteArray data = readAll(path);
    // 4 * 5 * 2000 = 40000 records of 172 bytes, 6880000 in all. The exact size also shows that
    // the 100 torn bytes are gone.
    ASSERT_EQ(data.size(), qint64(kSavers) * kSaves * kRows * MeasuresSize);
    // The value1 expected next from each saver.
    std::vector<int> next(kSavers, 1);
    for (qint64 i = 0; i < data.size() / MeasuresSize; ++i) {
        const measures m = decodeMeasures(data.constData() + i * MeasuresSize);
        const int k = m.serial.mid(1).toInt();
        ASSERT_TRUE(m.serial.startsWith(u's') && k >= 0 && k < kSavers) << i;
        ASSERT_EQ(m.value1.toInt(), next[k]) << "record " << i << " of saver " << k;
        // A save's rows are not interleaved with another's.
        if (next[k] % kRows != 1) {
            // Rows 1, 2001, 4001 and so on open a save and may follow another saver's record; any
            // other row must directly follow one of the same saver. The very first record has
            // value 1, so the look at record i - 1 does not reach before the data.
            ASSERT_EQ(decodeMeasures(data.constData() + (i - 1) * MeasuresSize).serial, m.serial)
                << i;
        }
        ++next[k];
    }
}

TEST_F(ArchiveFileTest, SaveGivesUpOnALockHeldTooLong) {
    fillRows(table, {"4711|11"});
    createArchive(QByteArray(encodeMeasures(measures{}).data(), MeasuresSize));
    const QByteArray before = readAll(path);
    // Another open file of the archive holds its lock, as another program would.
    QFile holder(path);
    ASSERT_TRUE(holder.open(QIODevice::ReadOnly));
    // A flock lock belongs to the open file, not to the process, so the save's own open of the
    // archive is kept out even within this process. LOCK_NB makes the test fail instead of hang if
    // the lock cannot be had.
    ASSERT_EQ(::flock(holder.handle(), LOCK_EX | LOCK_NB), 0);

    // The short limit keeps the test quick, and it comes back in the message: 30 ms reads as 0.03
    // s.
    const ArchiveSaveResult saved =
        saveLocalOnly(path, table, temps, 1, std::chrono::milliseconds(30));
    EXPECT_EQ(saved.logLine, QStringLiteral("Exception saving file - %1 is locked by another "
                                            "program (waited 0.03 s); nothing was saved")
                                 .arg(path));
    EXPECT_EQ(saved.recordsWritten, 0);
    EXPECT_EQ(readAll(path), before);

    holder.close(); // released: the next save goes through
    EXPECT_EQ(saveLocalOnly(path, table, temps, 1).recordsWritten, 1);
    EXPECT_EQ(readAll(path).size(), 2 * MeasuresSize);
}

// A write that fails half-way (here: the process may not grow the file past 1000 bytes) takes
// the archive back to what it held before the save, so that a retry saves the table once.
TEST_F(ArchiveFileTest, FailedSaveTakesTheArchiveBackAndSaysNothingWasSaved) {
    const MeasuresBytes old = encodeMeasures(sampleRecord());
    createArchive(QByteArray(old.data(), MeasuresSize));
    fillRows(table, {"1", "2", "3", "4", "5", "6", "7", "8"});
    // The limit applies to a whole process, and a lowered hard limit cannot be raised again
    // without privileges, so it is set in a child and the test's own later writes stay free of it.
    const QString line = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // One old record and eight new ones need 9 * 172 = 1548 bytes, so the save runs into the
        // limit part of the way through. With SIGXFSZ ignored, the write fails with "File too
        // large" instead of the signal ending the process.
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const ArchiveSaveResult r = saveLocalOnly(path, table, temps, 1);
        return QStringLiteral("%1|%2").arg(r.recordsWritten).arg(r.logLine);
    });
    EXPECT_EQ(line, QStringLiteral("0|Exception saving file - File too large; nothing was saved"));
    EXPECT_EQ(readAll(path), QByteArray(old.data(), MeasuresSize));
    // The retry once room is there saves each row once.
    EXPECT_EQ(saveLocalOnly(path, table, temps, 1).recordsWritten, 8);
    EXPECT_EQ(readAll(path).size(), 9 * MeasuresSize);
}

// The load in slices: matches reach the table batch by batch, in file order; the table is
// replaced only once the first match turns up.
TEST_F(ArchiveFileTest, LoadInSlicesFillsTheTableInBatches) {
    QByteArray archive;
    for (int k = 0; k < 100; ++k) {
        measures m;
        // Records 9, 19 and so on up to 99 match, ten in all. value1 and the temperature hold the
        // record's number, which shows the order of the matches and which was the last.
        m.serial = k % 10 == 9 ? QStringLiteral("4711") : QString::number(k);
        m.value1 = QString::number(k);
        m.forwardTemp = QString::number(k);
        const MeasuresBytes b = encodeMeasures(m);
        archive.append(b.data(), MeasuresSize);
    }
    createArchive(archive + "torn");
    fillRows(table, {"typed|1", "typed|2"});

    OldTestLoad load(path, QStringLiteral("4711"), table);
    std::vector<int> rowsAfterStep;
    int steps = 0;
    for (bool more = true; more; ++steps) {
        // Each call covers five records, so a match turns up in every second one: records 0 to 4
        // have none, 5 to 9 have number 9. The value returned tells whether another call is
        // needed.
        more = load.step(5); // 9 of the first 10 records match nothing
        rowsAfterStep.push_back(table.gridRowCount());
        if (steps == 5) {
            // Rows written are the views' news only at showRows(): until then they know the
            // cleared table's one empty row.
            EXPECT_EQ(table.gridRowCount(), 5);
            EXPECT_EQ(table.rowCount(), 1);
            load.showRows();
            EXPECT_EQ(table.rowCount(), 4);
        }
        if (steps == 0) {
            EXPECT_EQ(dumpRows(table), (Rows{"typed|1", "typed|2"}));
            EXPECT_EQ(load.bytesRead(), 5 * MeasuresSize);
            // The total is the file's size with the four torn bytes, although they never become a
            // record.
            EXPECT_EQ(load.bytesTotal(), archive.size() + 4);
        }
    }
    EXPECT_EQ(steps, 21);           // 20 slices of records and the one that meets the torn end
    EXPECT_EQ(rowsAfterStep[1], 3); // cleared, then the first match and the empty row
    EXPECT_EQ(rowsAfterStep[3], 4);
    // Grid row 0, ten matches and the empty row.
    EXPECT_EQ(rowsAfterStep.back(), 12);
    EXPECT_EQ(table.rowCount(), 11); // the end of the load shows every row
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(table.cell(i + 1, 3), QString::number(i * 10 + 9));
    }
    EXPECT_EQ(dumpRows(table).back(), "");
    EXPECT_EQ(load.result().matches, 10);
    EXPECT_TRUE(load.result().logLine.isEmpty());
    EXPECT_EQ(load.result().lastTemps->forward, QStringLiteral("99"));
    EXPECT_FALSE(load.step(5)); // done stays done
}

// A device that takes `limit` bytes and then fails every write.
class FullDevice : public QIODevice {
public:
    // The device opens itself, so a test can write to it at once.
    explicit FullDevice(qint64 limit) : m_limit(limit) { open(QIODevice::WriteOnly); }
    // The bytes accepted so far, in the order they came.
    QByteArray data;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // The write that meets the limit is accepted in part and returns the smaller count, as a real
    // file may do on a full disk; the failure comes with the next one. The writer under test
    // therefore has to handle a short count as well as an error.
    qint64 writeData(const char* in, qint64 len) override {
        const qint64 n = std::min(len, m_limit - data.size());
        if (n <= 0) {
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        data.append(in, n);
        return n;
    }

private:
    // Total number of bytes accepted over all writes, not per write.
    qint64 m_limit;
};

TEST_F(ArchiveFileTest, FailedWriteKeepsTheRecordsBeforeIt) {
    table.setGridRowCount(1 + 2500); // three chunks of records
    for (int r = 1; r < table.gridRowCount(); ++r) {
        table.setCell(r, 0, QString::number(r));
    }
    // Room for 1500 records and 50 bytes of the next, so the device fills up in the middle of a
    // record.
    FullDevice device(1500 * MeasuresSize + 50);
    try {
        writeTableRecords(device, table, temps, 1);
        FAIL() << "no error reported";
    } catch (const ArchiveError& e) {
        // The device's own error text must come through unchanged, as it is the reason the
        // operator gets to see.
        EXPECT_STREQ(e.what(), "No space left on device");
    }
    // writeTableRecords takes nothing back at this level: the records before the failure stay on
    // the device. The last one looked at, index 1499, is the last that fits whole.
    ASSERT_GE(device.data.size(), 1500 * MeasuresSize);
    for (int k : {0, 1023, 1499}) {
        EXPECT_EQ(decodeMeasures(device.data.constData() + k * MeasuresSize).serial,
                  QString::number(k + 1));
    }
}

TEST_F(ArchiveFileTest, FailedReadKeepsTheMatchesBefore) {
    QByteArray archive;
    for (const char* serial : {"4711", "9", "4711"}) {
        measures m;
        m.serial = QString::fromLatin1(serial);
        m.forwardTemp = QStringLiteral(" 50.00");
        const MeasuresBytes b = encodeMeasures(m);
        archive.append(b.data(), MeasuresSize);
    }
    FailingDevice device(archive);
    int matches = 0;
    EXPECT_THROW(scanArchive(device, QStringLiteral("4711"), [&](const measures&) { ++matches; }),
                 ArchiveError);
    // Both matches lie before the failure and were handed to the callback before the exception, so
    // what a caller did with them stands.
    EXPECT_EQ(matches, 2);
}

TEST_F(ArchiveFileTest, ScanSeesWholeRecordsAcrossReads) {
    QByteArray archive;
    for (int k = 0; k < 3000; ++k) {
        measures m;
        // Records 7, 1007 and 2007 match, spread over 516000 bytes of archive. The pass number
        // holds the record's index, so a scan that lost its place between two reads would report
        // other numbers.
        m.serial = k % 1000 == 7 ? QStringLiteral("Тест") : QString::number(k);
        m.checkno = k;
        const MeasuresBytes b = encodeMeasures(m);
        archive.append(b.data(), MeasuresSize);
    }
    archive.append("torn");
    QBuffer buffer(&archive);
    buffer.open(QIODevice::ReadOnly);
    std::vector<qint32> found;
    // The value returned is the number of whole records scanned, not of matches, and the torn end
    // does not count.
    EXPECT_EQ(scanArchive(buffer, QStringLiteral("Тест"),
                          [&](const measures& m) { found.push_back(m.checkno); }),
              3000);
    EXPECT_EQ(found, (std::vector<qint32>{7, 1007, 2007}));
}

TEST(ArchiveRecord, EachFieldReadsAsUtf8WhenValidElseWindows1251) {
    // Serial in Windows-1251 as the Windows program saved it, address in UTF-8, the date
    // with one byte that is no UTF-8.
    const QByteArray rec = rawRecord({{0, "\xd2\xe5\xf1\xf2"},
                                      {17, "\xd0\x96"},
                                      {131, "07.03\xb9"},
                                      {151, "\xb0"
                                            "45"}});
    const measures m = decodeMeasures(rec.constData());
    EXPECT_EQ(m.serial, QStringLiteral("Тест"));
    EXPECT_EQ(m.address, QStringLiteral("Ж"));
    // A single byte that is not UTF-8 turns the whole field to Windows-1251; the digits and the
    // dot are the same in both.
    EXPECT_EQ(m.msrDate, QStringLiteral("07.03№"));
    EXPECT_EQ(m.forwardTemp, QStringLiteral("°45"));
    // Saved again, texts are UTF-8.
    const MeasuresBytes bytes = encodeMeasures(m);
    // Four Cyrillic letters of two bytes each give length 8, which fits the field, so UTF-8 is
    // used although the record came in as Windows-1251.
    EXPECT_EQ(QByteArray(bytes.data(), 9), QByteArray("\x08\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82"));
}

TEST(ArchiveRecord, SerialMatchesTheTextOfTheRecord) {
    // The pass number tells the records apart.
    QByteArray archive = rawRecord({{0, "\xd2\xe5\xf1\xf2"}}, 0) + // Тест, Windows-1251
                         rawRecord({{0, "\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82"}}, 1) + // UTF-8
                         rawRecord({{0, "\xc2\xab"}}, 2) +                         // «, UTF-8
                         rawRecord({{0, "A\xff"}}, 3) +               // Aя, Windows-1251
                         rawRecord({{0, "\xd2\xe5\xf1\xf2\xf2"}}, 4); // Тестт
    // The search compares decoded texts, not bytes: "Тест" finds both of its encodings, but
    // neither its beginning "Тес" finds a record nor does it find "Тестт". FF occurs nowhere in
    // UTF-8, so that serial reads as "Aя" and not with a replacement character.
    const struct {
        QString serial;
        std::vector<int> matches; // record numbers
    } cases[] = {
        {QStringLiteral("Тест"), {0, 1}},
        // C2 AB read as Windows-1251 would be "В«", but the bytes are valid UTF-8.
        {QStringLiteral("«"), {2}},
        {QStringLiteral("В«"), {}},
        {QStringLiteral("Aя"), {3}},
        {QStringLiteral("A") + QChar(QChar::ReplacementCharacter), {}},
        {QStringLiteral("Тес"), {}},
        {QStringLiteral("ТестТестТестТестТест"), {}}, // longer than any serial can be
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.serial.toStdString());
        // A new buffer for each case starts at the first record again.
        QBuffer buffer(&archive);
        buffer.open(QIODevice::ReadOnly);
        std::vector<int> found;
        scanArchive(buffer, tc.serial, [&](const measures& m) { found.push_back(m.checkno); });
        EXPECT_EQ(found, tc.matches);
    }
}

} // namespace
