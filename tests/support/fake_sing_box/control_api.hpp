#pragma once

// The Clash-compatible control interface on clash_api's external_controller.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config_check.hpp"
#include "router.hpp"
#include "runtime.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace fake_sing_box {

class ControlApi {
 public:
  ControlApi(Plan& plan, Router& router, Traffic& traffic, Log& log, StateFile& state);
  ~ControlApi();
  // Binds the controller address; the engine-like error text on failure.
  std::optional<std::string> start();
  std::string address() const { return address_; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void route(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& segments);
  void delay_test(const httplib::Request& req, httplib::Response& res, const OutboundInfo& outbound);
  nlohmann::json proxy_info(const OutboundInfo& o);

  Plan& plan_;
  Router& router_;
  Traffic& traffic_;
  Log& log_;
  StateFile& state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string address_;
  std::mutex mutex_;  // the traffic totals' step
  std::size_t totals_step_ = 0;
};

}  // namespace fake_sing_box
