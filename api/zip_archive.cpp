/*
 * Writes ZIP archives with libzip, either into memory (ZipArchive) or straight to a file
 * (ZipFileWriter). Adding an entry only registers a source; the bytes are read and compressed when
 * finish closes the archive, so buffers and file descriptions must live until then. Entries from
 * disk are read through a callback, without loading the whole file. Each object is good for one
 * archive: after a successful finish za_ is null, and a further add or finish throws.
 */
#include "api/zip_archive.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace k418::api {

namespace {

// The text is built before the throw, because err may belong to an archive that unwinding
// destroys.
[[noreturn]] void fail(const std::string& what, zip_error_t* err) {
    std::string text = what + ": " + zip_error_strerror(err);
    throw std::runtime_error(text);
}

// Adds the source as a DEFLATE entry with its time; the archive owns the
// source from here on, or it is freed.
void add_entry(zip_t* za, const std::string& name, zip_source_t* s,
               std::optional<std::time_t> mtime) {
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // libzip takes the source only when the add succeeds. The later failures must not free it: the
    // archive then owns it and a second release would follow.
    if (idx < 0) {
        zip_source_free(s);
        fail("zip entry " + name, zip_get_error(za));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0)
        fail("zip entry " + name, zip_get_error(za));
    if (mtime && zip_file_set_mtime(za, i, *mtime, 0) != 0)
        fail("zip entry " + name, zip_get_error(za));
}

}  // namespace

// A constructor that throws gets no destructor call, so each failure path releases what exists so
// far.
ZipArchive::ZipArchive() {
    zip_error_t err;
    zip_error_init(&err);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src_) {
        std::string text = std::string("zip buffer: ") + zip_error_strerror(&err);
        zip_error_fini(&err);
        throw std::runtime_error(text);
    }
    za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err);
    if (!za_) {
        std::string text = std::string("zip open: ") + zip_error_strerror(&err);
        zip_error_fini(&err);
        zip_source_free(src_);
        throw std::runtime_error(text);
    }
    zip_error_fini(&err);
    // The archive releases the source when it closes; keep it for reading back.
    zip_source_keep(src_);
}

ZipArchive::~ZipArchive() {
    // After a successful finish za_ is null and only the source is left to release. Otherwise
    // zip_discard drops the unwritten archive with its own hold on the source, and the kept
    // reference goes next.
    if (za_) zip_discard(za_);
    if (src_) zip_source_free(src_);
}

void ZipArchive::add(const std::string& name, std::string bytes, std::optional<std::time_t> mtime) {
    if (!za_) throw std::logic_error("zip archive already written");
    contents_.push_back(std::move(bytes));
    const std::string& data = contents_.back();
    // The last argument 0 leaves the bytes with us, uncopied. They must stay at this address until
    // zip_close, so contents_ must not move its strings when it grows.
    zip_source_t* s = zip_source_buffer(za_, data.data(), data.size(), 0);
    if (!s) fail("zip entry " + name, zip_get_error(za_));
    add_entry(za_, name, s, mtime);
}

std::string ZipArchive::finish() {
    if (!za_) throw std::logic_error("zip archive already written");
    // On failure za_ stays set, so the destructor still discards the archive.
    if (zip_close(za_) != 0) fail("zip write", zip_get_error(za_));
    za_ = nullptr;
    // Only now may the entry bytes go: zip_close has read them.
    contents_.clear();
    std::string out;
    if (zip_source_open(src_) != 0) fail("zip read back", zip_source_error(src_));
    // The size is found by seeking to the end; the position must return to 0 before the read.
    zip_source_seek(src_, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(src_);
    zip_source_seek(src_, 0, SEEK_SET);
    if (size > 0) {
        out.resize(static_cast<std::size_t>(size));
        zip_int64_t got = zip_source_read(src_, out.data(), out.size());
        if (got != size) {
            zip_source_close(src_);
            fail("zip read back", zip_source_error(src_));
        }
    }
    zip_source_close(src_);
    return out;
}

// One file entry: the source callback reads it while the archive is written.
struct ZipFileWriter::FileEntry {
    std::filesystem::path path;
    // The length promised to libzip; reading stops there even if the file has grown since.
    std::uint64_t size = 0;
    std::time_t mtime = 0;
    // Position among all entries of the archive, buffers included, so that finish can say which
    // one failed.
    std::size_t index = 0;
    std::FILE* f = nullptr;
    std::uint64_t done = 0;
    zip_error_t err{};
    // Stays empty until an open or a read fails; finish uses it to tell a bad input file from
    // other errors.
    std::string failure;

    ~FileEntry() {
        if (f) std::fclose(f);
        zip_error_fini(&err);
    }
    // Keeps the readable text for finish and the libzip code for ZIP_SOURCE_ERROR, then returns
    // the -1 that signals failure to libzip.
    zip_int64_t fail(int ze, const std::string& text) {
        failure = text;
        zip_error_set(&err, ze, 0);
        return -1;
    }
    zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                // Cleared first, so that a value left by an earlier call is not reported; if the
                // failure sets none, ENOENT stands in.
                errno = 0;
#ifdef _WIN32
                f = _wfopen(path.c_str(), L"rb");
#else
                f = std::fopen(path.c_str(), "rb");
#endif
                if (!f)
                    return fail(ZIP_ER_OPEN,
                                std::generic_category().message(errno ? errno : ENOENT));
                done = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                // With size 100 and requests of 64 bytes, want is 64, then 36, then 0, and that 0
                // tells libzip the data has ended.
                std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(len, size - done));
                if (want == 0) return 0;
                errno = 0;
                std::size_t got = std::fread(data, 1, want, f);
                if (got < want) {
                    if (std::ferror(f))
                        return fail(ZIP_ER_READ,
                                    std::generic_category().message(errno ? errno : EIO));
                    // A short read without a stream error means the file ended before the promised
                    // size. It fails the archive instead of leaving an entry shorter than
                    // announced.
                    return fail(ZIP_ER_READ, "file shrank while read");
                }
                done += got;
                return static_cast<zip_int64_t>(got);
            }
            case ZIP_SOURCE_CLOSE:
                if (f) std::fclose(f);
                // Reset so that the destructor does not close the file a second time.
                f = nullptr;
                return 0;
            case ZIP_SOURCE_STAT: {
                // What a buffer source of the same bytes reports.
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &err);
                if (!st) return -1;
                zip_stat_init(st);
                st->mtime = mtime;
                st->size = size;
                st->comp_size = size;
                st->comp_method = ZIP_CM_STORE;
                st->encryption_method = ZIP_EM_NONE;
                st->valid = ZIP_STAT_MTIME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE |
                            ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
                return sizeof(*st);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&err, data, len);
            case ZIP_SOURCE_FREE:
                // Nothing is released here, because files_ owns this object.
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                // The -1 ends the argument list. Seeking is not offered, so the source is read
                // from start to end.
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                      ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                zip_error_set(&err, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

namespace {

zip_int64_t file_entry_callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ZipFileWriter::FileEntry*>(ud)->call(data, len, cmd);
}

}  // namespace

ZipFileWriter::ZipFileWriter(const std::filesystem::path& target) {
    int code = 0;
    // libzip takes UTF-8 file names on every platform.
    const std::u8string name = target.u8string();
    // An existing target is treated as empty, not extended.
    za_ = zip_open(reinterpret_cast<const char*>(name.c_str()), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za_) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        std::string text = std::string("zip open: ") + zip_error_strerror(&err);
        zip_error_fini(&err);
        throw std::runtime_error(text);
    }
}

ZipFileWriter::~ZipFileWriter() {
    // Runs before the members are destroyed, so the sources can still call into files_ while they
    // are released.
    if (za_) zip_discard(za_);
}

void ZipFileWriter::configure(const std::string& name, zip_source* s,
                              std::optional<std::time_t> mtime) {
    add_entry(za_, name, s, mtime);
    // Counted only once the entry is fully set up; add_file reads the counter beforehand to get
    // the entry's zero-based index.
    ++entries_;
}

void ZipFileWriter::add(const std::string& name, std::string bytes,
                        std::optional<std::time_t> mtime) {
    if (!za_) throw std::logic_error("zip archive already written");
    contents_.push_back(std::move(bytes));
    const std::string& data = contents_.back();
    zip_source_t* s = zip_source_buffer(za_, data.data(), data.size(), 0);
    if (!s) fail("zip entry " + name, zip_get_error(za_));
    configure(name, s, mtime);
}

// The file is not opened here, so a missing or unreadable one shows up only in finish.
void ZipFileWriter::add_file(const std::string& name, const std::filesystem::path& file,
                             std::uint64_t size, std::optional<std::time_t> mtime) {
    if (!za_) throw std::logic_error("zip archive already written");
    auto e = std::make_unique<FileEntry>();
    e->path = file;
    e->size = size;
    e->mtime = mtime ? *mtime : std::time(nullptr);
    e->index = entries_;
    zip_error_init(&e->err);
    // libzip keeps this raw pointer. The entry sits on the heap, so moving the unique_ptr into
    // files_ leaves its address unchanged.
    zip_source_t* s = zip_source_function(za_, file_entry_callback, e.get());
    if (!s) fail("zip entry " + name, zip_get_error(za_));
    // Stored before configure, which can throw with the source already in the archive; releasing
    // that source later calls back into the entry.
    files_.push_back(std::move(e));
    configure(name, s, mtime);
}

std::optional<ZipFileWriter::Unreadable> ZipFileWriter::finish() {
    if (!za_) throw std::logic_error("zip archive already written");
    if (zip_close(za_) != 0) {
        // An input file that could not be read is returned with its index and reason, the first in
        // the order added; other failures throw.
        for (const auto& f : files_)
            if (!f->failure.empty()) return Unreadable{f->index, f->failure};
        fail("zip write", zip_get_error(za_));
    }
    za_ = nullptr;
    // Buffers and file entries go only after the close, which reads from both.
    contents_.clear();
    files_.clear();
    return std::nullopt;
}

}  // namespace k418::api
