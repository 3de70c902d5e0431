// A tiny HTTP/1.1 server on 127.0.0.1 for the writer's tests: it records
// every request (request line, headers, body) and answers each with the
// next status of its script (the last one repeats).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace k418::test {

struct HttpSeen {
    std::string method, target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

class FakeHttp {
  public:
    explicit FakeHttp(std::vector<int> statuses);
    ~FakeHttp();
    unsigned short port() const { return port_; }
    std::vector<HttpSeen> seen() const;

  private:
    void serve();
    int fd_ = -1;
    unsigned short port_ = 0;
    std::vector<int> statuses_;
    mutable std::mutex m_;
    std::vector<HttpSeen> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace k418::test
