// A board result record from a record folder: whatever is read as a record is written back to the same
// record.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/board_record.h"

// Qt builds its local time zone data at the first local time it reads, once for the process: a record's start
// time is read here first, so that the data is not taken for a leak of the first input that has one.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kuv::engine::BoardRecord record;
    record.port = "/usb/1-4";
    record.started = "2026-12-14T13:25:55.979";
    kuv::engine::parse_record(kuv::engine::record_json(record));
    record.ended = "2026-12-14T13:25:58.535+01:00";  // and a time with its UTC offset
    kuv::engine::parse_record(kuv::engine::record_json(record));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    kuv::engine::BoardRecord record;
    try {
        record = kuv::engine::parse_record(bytes);
    } catch (const kuv::engine::RecordFormatError&) {
        return 0;
    }
    const QByteArray written = kuv::engine::record_json(record);
    try {
        if (kuv::engine::record_json(kuv::engine::parse_record(written)) != written) {
            std::abort();  // a record read back differs from the one written
        }
    } catch (const kuv::engine::RecordFormatError&) {
        std::abort();  // a written record is refused
    }
    return 0;
}
