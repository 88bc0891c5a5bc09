// msrs-tool: the measurement archive from the command line.
//   msrs-tool list FILE [--serial S] [--from DD.MM.YYYY] [--to DD.MM.YYYY] [--pass N]
//                       [--csv | --json]
//   msrs-tool check FILE
//   msrs-tool import FILE [--db DB] [--bench NAME], msrs-tool audit DB|URL (DatabaseCommands.h)
// list writes one record per line: tab-separated text (default), CSV with a header row of the
// field names, or one JSON object per line. Texts are written exactly as stored, in UTF-8.
// check reports the record count, the bytes of a torn last record and the records whose length
// bytes exceed their field's capacity.
// Exit status: 0 done (check: clean), 1 check found something, 2 the archive could not be read
// or the command line is wrong.
#include "ArchiveQuery.h"
#include "DatabaseCommands.h"
#include "RegularFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr int kUsageOrUnreadable = 2;

const char* const kUsage =
    "usage: msrs-tool list FILE [--serial S] [--from DD.MM.YYYY] [--to DD.MM.YYYY] [--pass N]\n"
    "                           [--csv | --json]\n"
    "       msrs-tool check FILE\n"
    "  --serial S  records whose serial contains S\n"
    "  --from, --to  records whose stored date is on or after / on or before the day\n"
    "  --pass N    records saved with pass number N\n";

int usage(const std::string& problem) {
    if (!problem.empty()) {
        std::fprintf(stderr, "msrs-tool: %s\n", problem.c_str());
    }
    std::fputs(kUsage, stderr);
    std::fputs(kDatabaseUsage, stderr);
    return kUsageOrUnreadable;
}

std::string utf8(const QString& s) {
    return s.toStdString();
}

// Standard output in large pieces; a failed write (a closed pipe, a full disk) ends the run.
class Output {
public:
    ~Output() { flush(); }
    std::string& buffer() { return m_buf; }
    void maybeFlush() {
        if (m_buf.size() >= (1u << 20)) {
            flush();
        }
    }
    void flush() {
        if (!m_buf.empty() && !m_failed &&
            std::fwrite(m_buf.data(), 1, m_buf.size(), stdout) != m_buf.size()) {
            m_failed = true;
        }
        m_buf.clear();
        if (!m_failed && std::fflush(stdout) != 0) {
            m_failed = true;
        }
    }
    bool failed() const { return m_failed; }

private:
    std::string m_buf;
    bool m_failed = false;
};

enum class Format { Plain, Csv, Json };

struct ListArgs {
    QString file;
    ArchiveFilter filter;
    Format format = Format::Plain;
};

// An archive is a regular file: a FIFO would block and a device such as /dev/zero never ends.
std::optional<QString> openError(QFile& file) {
    QString error;
    if (!openRegularFile(file, QIODevice::ReadOnly, &error)) {
        return error;
    }
    return std::nullopt;
}

int runList(const ListArgs& args) {
    QFile file(args.file);
    if (auto error = openError(file)) {
        std::fprintf(stderr, "msrs-tool: %s: %s\n", utf8(args.file).c_str(), utf8(*error).c_str());
        return kUsageOrUnreadable;
    }
    const auto& fields = archiveFields();
    Output out;
    std::string& buf = out.buffer();
    if (args.format == Format::Csv) {
        buf += archiveCsvHeader();
    } else if (args.format == Format::Plain) {
        for (int f = 0; f < ArchiveFieldCount; ++f) {
            buf += f ? "\t" : "";
            buf += fields[f].name;
        }
        buf += '\n';
    }
    ArchiveMatcher matcher(args.filter, QLocale::system());
    const bool all = args.filter.isEmpty();
    try {
        forEachRecord(file, [&](qint64, const char* rec) {
            if (out.failed() || (!all && !matcher.matches(rec))) {
                return;
            }
            switch (args.format) {
            case Format::Csv:
                appendArchiveCsvRow(buf, rec);
                break;
            case Format::Plain:
                appendArchiveTabRow(buf, rec);
                break;
            case Format::Json:
                appendArchiveJsonRow(buf, rec);
                break;
            }
            out.maybeFlush();
        });
    } catch (const ArchiveError& e) {
        out.flush();
        std::fprintf(stderr, "msrs-tool: %s: %s\n", utf8(args.file).c_str(), e.what());
        return kUsageOrUnreadable;
    }
    out.flush();
    if (out.failed()) {
        std::fprintf(stderr, "msrs-tool: writing the listing failed: %s\n", std::strerror(errno));
        return kUsageOrUnreadable;
    }
    return 0;
}

int runCheck(const QString& path) {
    QFile file(path);
    if (auto error = openError(file)) {
        std::fprintf(stderr, "msrs-tool: %s: %s\n", utf8(path).c_str(), utf8(*error).c_str());
        return kUsageOrUnreadable;
    }
    ArchiveCheck check;
    try {
        check = checkArchive(file);
    } catch (const ArchiveError& e) {
        std::fprintf(stderr, "msrs-tool: %s: %s\n", utf8(path).c_str(), e.what());
        return kUsageOrUnreadable;
    }
    std::printf("records: %lld\n", static_cast<long long>(check.records));
    std::printf("torn last record: %lld bytes\n", static_cast<long long>(check.tornBytes));
    std::printf("records with over-long length bytes: %lld\n",
                static_cast<long long>(check.overLongRecords));
    for (const ArchiveCheck::OverLong& o : check.overLong) {
        std::printf("record %lld %s: length byte %d, capacity %d\n",
                    static_cast<long long>(o.record), archiveFields()[o.field].name, o.length,
                    archiveFields()[o.field].capacity);
    }
    if (check.overLong.size() < static_cast<std::size_t>(check.overLongRecords)) {
        std::printf("(only the first %zu fields are listed)\n", check.overLong.size());
    }
    if (std::fflush(stdout) != 0) {
        return kUsageOrUnreadable;
    }
    return check.clean() ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        return usage("no command");
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        std::fputs(kDatabaseUsage, stdout);
        return 0;
    }
    if (command == "import" || command == "audit") {
        // Qt SQL finds its drivers through the application object.
        QCoreApplication app(argc, argv);
        return command == "import" ? runImport(argc, argv) : runAudit(argc, argv);
    }
    if (command == "check") {
        if (argc != 3) {
            return usage("check takes one FILE");
        }
        return runCheck(QString::fromLocal8Bit(argv[2]));
    }
    if (command != "list") {
        return usage("unknown command " + command);
    }
    ListArgs args;
    bool formatGiven = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return QString::fromLocal8Bit(argv[++i]);
        };
        if (a == "--csv" || a == "--json") {
            if (formatGiven) {
                return usage("--csv and --json exclude each other");
            }
            formatGiven = true;
            args.format = a == "--csv" ? Format::Csv : Format::Json;
        } else if (a == "--serial") {
            const auto v = value();
            if (!v) {
                return usage("--serial needs a value");
            }
            args.filter.serialContains = *v;
        } else if (a == "--from" || a == "--to") {
            const auto v = value();
            const auto d = v ? parseFilterDate(*v) : std::nullopt;
            if (!d) {
                return usage(a + " needs a date DD.MM.YYYY");
            }
            (a == "--from" ? args.filter.from : args.filter.to) = d;
        } else if (a == "--pass") {
            const auto v = value();
            bool ok = false;
            const int n = v ? v->toInt(&ok) : 0;
            if (!ok) {
                return usage("--pass needs a whole number");
            }
            args.filter.pass = n;
        } else if (a.rfind("--", 0) == 0) {
            return usage("unknown option " + a);
        } else if (args.file.isEmpty()) {
            args.file = QString::fromLocal8Bit(argv[i]);
        } else {
            return usage("more than one FILE");
        }
    }
    if (args.file.isEmpty()) {
        return usage("list needs a FILE");
    }
    return runList(args);
}
