/*
 * Runs libcurl transfers whose outgoing body and incoming answer live in strings owned by the
 * transfer itself. The constructor gives libcurl raw pointers to the object, so the object has to
 * outlive its handle's use in a CurlMulti, and the body and lists are set before the handle is
 * added. Once a transfer has finished, curl_error() describes a failed exchange and http_error() a
 * status outside 2xx. PollWait shortens the wait between two rounds to the nearest deadline.
 */
#include "notify/curl_transfer.hpp"

#include <algorithm>
#include <mutex>

namespace k418::notify {

CurlTransfer::CurlTransfer(long connect_timeout_s, long timeout_s, std::size_t answer_max)
    : easy_(curl_easy_init()), answer_max_(answer_max) {
    // Keeps libcurl from using signals for its time-outs, which do not mix with transfers on
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, keep_answer);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
}

CurlTransfer::~CurlTransfer() {
    if (easy_) curl_easy_cleanup(easy_);
    // Freed only after the easy handle, since libcurl keeps pointers to the lists and does not
    // copy them.
    for (curl_slist* l : lists_) curl_slist_free_all(l);
}

void CurlTransfer::post(std::string payload) {
    payload_ = std::move(payload);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload_.size()));
    // libcurl does not copy POSTFIELDS: the text must stay untouched in payload_ until the
    // transfer ends.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, payload_.c_str());
}

void CurlTransfer::upload(std::string payload) {
    payload_ = std::move(payload);
    read_pos_ = 0;
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload_.size()));
}

void CurlTransfer::set_list(CURLoption option, const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const std::string& l : lines) list = curl_slist_append(list, l.c_str());
    lists_.push_back(list);
    curl_easy_setopt(easy_, option, list);
}

std::size_t CurlTransfer::read_body(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    // Bounded by what is left: 10 bytes through a 4-byte buffer go as 4, 4, 2, then 0, which tells
    // libcurl that the body is complete.
    const std::size_t k = std::min(size * n, t->payload_.size() - t->read_pos_);
    std::copy_n(t->payload_.data() + t->read_pos_, k, buf);
    t->read_pos_ += k;
    return k;
}

std::size_t CurlTransfer::keep_answer(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    if (t->answer_.size() < t->answer_max_)
        t->answer_.append(buf, std::min<std::size_t>(size * n, t->answer_max_));
    // The full size even for bytes not kept: a smaller count makes libcurl end the transfer with a
    // write error.
    return size * n;
}

std::string CurlTransfer::curl_error(CURLcode code) const {
    if (code == CURLE_OK) return {};
    std::string e = curl_easy_strerror(code);
    if (errbuf_[0] && e != errbuf_) e += " : " + std::string(errbuf_);
    return e;
}

long CurlTransfer::response_code() const {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::string CurlTransfer::http_error(std::size_t body_max) const {
    // Stays 0 when no response came, which gives "HTTP 0".
    const long status = response_code();
    if (status >= 200 && status < 300) return {};
    std::string error = "HTTP " + std::to_string(status);
    std::string body = answer_.substr(0, body_max);
    for (char& c : body)
        if (c == '\n' || c == '\r') c = ' ';
    if (!body.empty()) error += " : " + body;
    return error;
}

CurlMulti::CurlMulti() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    m_ = curl_multi_init();
}

CurlMulti::~CurlMulti() {
    if (!abandoned_) curl_multi_cleanup(m_);
}

void CurlMulti::poll(std::chrono::milliseconds wait) {
    curl_multi_poll(m_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
}

void PollWait::until(Clock::time_point t) {
    // The cast drops the fraction of a millisecond, so one is added to wake after t and not just
    // before it: 2.4 ms away gives 3 ms.
    if (t > now_)
        wait_ = std::min(wait_, std::chrono::duration_cast<std::chrono::milliseconds>(t - now_) +
                                    std::chrono::milliseconds(1));
    else
        wait_ = std::chrono::milliseconds(0);
}

}  // namespace k418::notify
