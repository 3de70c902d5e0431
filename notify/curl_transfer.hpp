#pragma once
// libcurl's multi interface as the notification sender and the InfluxDB
// writer use it, each on a thread of its own: one transfer (its easy handle,
// what it sends, the start of what came back, its error text) and the multi
// handle that runs a thread's transfers. Built only with libcurl.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace k418::notify {

// The easy handle points into the transfer (buffers, callbacks): it stays
// where it was made.
class CurlTransfer {
  public:
    // Time-outs in seconds: to connect, and for the whole transfer; the
    // answer is kept up to answer_max bytes.
    CurlTransfer(long connect_timeout_s, long timeout_s, std::size_t answer_max);
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    CURL* easy() const { return easy_; }
    // The body: sent as a POST's fields (HTTP), or read by the upload (SMTP).
    void post(std::string payload);
    void upload(std::string payload);
    // A list option (header lines, mail recipients), kept as long as the handle.
    void set_list(CURLoption option, const std::vector<std::string>& lines);

    // A failed transfer's text: libcurl's for the code, then its error
    // buffer's detail when that says more; empty for CURLE_OK.
    std::string curl_error(CURLcode code) const;
    // "HTTP <status>" unless the status is 2xx (empty then); with body_max,
    // " : " and the answer's start on one line after it.
    std::string http_error(std::size_t body_max = 0) const;
    long response_code() const;

  private:
    static std::size_t read_body(char* buf, std::size_t size, std::size_t n, void* self);
    static std::size_t keep_answer(char* buf, std::size_t size, std::size_t n, void* self);

    CURL* easy_ = nullptr;
    std::string payload_;
    std::size_t read_pos_ = 0;
    std::vector<curl_slist*> lists_;
    std::size_t answer_max_;
    std::string answer_;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

// The multi handle of one thread's transfers.
class CurlMulti {
  public:
    CurlMulti();  // libcurl's global set-up first, once per process
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    void add(CurlTransfer& t) { curl_multi_add_handle(m_, t.easy()); }
    void remove(CurlTransfer& t) { curl_multi_remove_handle(m_, t.easy()); }
    // Moves the transfers on, then done(easy, code) for each one finished,
    // its handle already out of the multi.
    template <class Done>
    void perform(Done&& done) {
        int running = 0;
        curl_multi_perform(m_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode code = msg->data.result;  // msg is gone once the handle is removed
            curl_multi_remove_handle(m_, easy);
            done(easy, code);
        }
    }
    // Until a transfer moves, a wakeup() or the time-out.
    void poll(std::chrono::milliseconds wait);
    // From any thread: the poll returns at once.
    void wakeup() { curl_multi_wakeup(m_); }
    // The transfers in flight are left to the process: the handle is not
    // cleaned up (a cut transfer could wait on a stuck server).
    void abandon() { abandoned_ = true; }

  private:
    CURLM* m_;
    bool abandoned_ = false;
};

// The poll's time-out: a second at most, or until just after the earliest
// moment given (at once for one already past).
class PollWait {
  public:
    using Clock = std::chrono::steady_clock;
    explicit PollWait(Clock::time_point now) : now_(now) {}
    void until(Clock::time_point t);
    std::chrono::milliseconds wait() const { return wait_; }

  private:
    Clock::time_point now_;
    std::chrono::milliseconds wait_{1000};
};

}  // namespace k418::notify
