#include "api/zip_archive.hpp"

#include <zip.h>

#include <stdexcept>

namespace k418::api {

namespace {

[[noreturn]] void fail(const std::string& what, zip_error_t* err) {
    std::string text = what + ": " + zip_error_strerror(err);
    throw std::runtime_error(text);
}

}  // namespace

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
    if (za_) zip_discard(za_);
    if (src_) zip_source_free(src_);
}

void ZipArchive::add(const std::string& name, std::string bytes, std::optional<std::time_t> mtime) {
    if (!za_) throw std::logic_error("zip archive already written");
    contents_.push_back(std::move(bytes));
    const std::string& data = contents_.back();
    zip_source_t* s = zip_source_buffer(za_, data.data(), data.size(), 0);
    if (!s) fail("zip entry " + name, zip_get_error(za_));
    zip_int64_t idx = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(s);
        fail("zip entry " + name, zip_get_error(za_));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 6) != 0)
        fail("zip entry " + name, zip_get_error(za_));
    if (mtime && zip_file_set_mtime(za_, i, *mtime, 0) != 0)
        fail("zip entry " + name, zip_get_error(za_));
}

std::string ZipArchive::finish() {
    if (!za_) throw std::logic_error("zip archive already written");
    if (zip_close(za_) != 0) fail("zip write", zip_get_error(za_));
    za_ = nullptr;
    contents_.clear();
    std::string out;
    if (zip_source_open(src_) != 0) fail("zip read back", zip_source_error(src_));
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

}  // namespace k418::api
