#include "ground/diag_log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <deque>
#include <fstream>
#include <mutex>

namespace k418 {

namespace fs = std::filesystem;

namespace {

std::mutex diag_mutex;
std::shared_ptr<spdlog::logger> diag_logger;  // not in spdlog's registry: no name clash
fs::path diag_file;

// "K418Monitor-backend.log" -> "K418Monitor-backend.1.log", as the sink names them.
fs::path generation(const fs::path& file, std::size_t i) {
    if (i == 0) return file;
    fs::path name = file.stem();
    name += ".";
    name += std::to_string(i);
    name += file.extension();
    fs::path p = file;
    p.replace_filename(name);
    return p;
}

// Up to n last lines of one file, read from its end.
std::deque<std::string> last_lines(const fs::path& file, std::size_t n) {
    std::deque<std::string> out;
    std::ifstream f(file, std::ios::binary);
    if (!f || n == 0) return out;
    f.seekg(0, std::ios::end);
    std::streamoff size = f.tellg();
    // Lines are short: 512 bytes a line is plenty, and bounds the read.
    std::streamoff want = std::min<std::streamoff>(size, static_cast<std::streamoff>(n) * 512);
    f.seekg(size - want);
    std::string text(static_cast<std::size_t>(want), '\0');
    f.read(text.data(), want);
    text.resize(static_cast<std::size_t>(f.gcount()));
    std::size_t end = text.size();
    if (end && text[end - 1] == '\n') --end;
    while (out.size() < n && end > 0) {
        std::size_t start = text.rfind('\n', end - 1);
        bool whole = start != std::string::npos || want == size;
        std::size_t from = start == std::string::npos ? 0 : start + 1;
        if (!whole) break;  // cut by the read's start
        std::string line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_front(std::move(line));
        if (start == std::string::npos) break;
        end = start;
    }
    return out;
}

}  // namespace

std::optional<std::string> open_diag_log(const fs::path& file, DiagLogLimits limits) {
    std::shared_ptr<spdlog::logger> l;
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            spdlog::filename_t(file.native()), limits.max_bytes, limits.files);
        sink->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S,%e] %v"));
        l = std::make_shared<spdlog::logger>("k418.diag", std::move(sink));
        l->set_level(spdlog::level::info);
        // Every line reaches the file at once: the page reads it back, and a
        // crash must not take the last lines with it.
        l->flush_on(spdlog::level::info);
    } catch (const std::exception& e) {
        return e.what();
    }
    std::lock_guard lk(diag_mutex);
    diag_logger = std::move(l);
    diag_file = file;
    return std::nullopt;
}

void close_diag_log() {
    std::lock_guard lk(diag_mutex);
    diag_logger.reset();
    diag_file.clear();
}

fs::path diag_log_path() {
    std::lock_guard lk(diag_mutex);
    return diag_file;
}

void diag_log_write(const std::string& line) {
    std::shared_ptr<spdlog::logger> l;
    {
        std::lock_guard lk(diag_mutex);
        l = diag_logger;
    }
    if (!l) return;
    try {
        l->info(line);
    } catch (const std::exception&) {
        // A full disk must not stop the caller; stdout still has the line.
    }
}

std::vector<std::string> diag_log_tail(std::size_t n) {
    fs::path file = diag_log_path();
    std::deque<std::string> lines;
    if (!file.empty()) {
        // Rotation can run between the two reads: a line may then show twice
        // or be missed, which a view of the last lines can live with.
        lines = last_lines(file, n);
        if (lines.size() < n) {
            auto older = last_lines(generation(file, 1), n - lines.size());
            lines.insert(lines.begin(), older.begin(), older.end());
        }
    }
    return {lines.begin(), lines.end()};
}

}  // namespace k418
