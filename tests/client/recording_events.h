// A ClientEvents that writes every callback down as one line ("p6 5",
// "d1 1,2 ab 3"), for the client library's tests. Portable, header-only.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vq/client.h"

// Turns callbacks into text so that a test can compare a whole sequence of events as strings.
// Decoded and undecoded events go through Add, which appends one line under lock_; Lines copies
// them under the same lock, so a test can poll while callbacks still arrive. Raw events are only
// counted. The line formats are part of what tests compare, so changing one changes their
// expectations.
class RecordingEvents : public vq::ClientEvents {
 public:
  std::vector<std::string> lines;  // read only while no callback can come
  // Has no locked reader, so the rule for reading lines directly holds here too.
  int raw = 0;
  // The lines so far, from any thread.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines;
  }
  // Words 1 and 2 become "1,2", the form used in the download lines.
  static std::string S(vq::SignWords s) { return std::to_string(s.first) + "," + std::to_string(s.second); }
  void OnRawEvent(uint32_t, const uint8_t*, uint32_t) override {
    std::lock_guard<std::mutex> guard(lock_);
    ++raw;
  }
  // Only the payload's size is written, not its bytes.
  void OnUndecodedEvent(uint32_t type, const std::vector<uint8_t>& payload, const std::string& reason) override {
    Add("undecoded type=" + std::to_string(type) + " bytes=" + std::to_string(payload.size()) + " " + reason);
  }
  void OnPlaybackEvent1() override { Add("p1"); }
  void OnPlaybackEvent2(uint8_t v) override { Add("p2 " + std::to_string(v)); }
  void OnPlaybackEvent3() override { Add("p3"); }
  void OnPlaybackEvent4() override { Add("p4"); }
  void OnPlaybackEvent5() override { Add("p5"); }
  void OnPlaybackEvent6(uint32_t v) override { Add("p6 " + std::to_string(v)); }
  // Two fields stand for the whole structure; a difference in the others does not show in the
  // line.
  void OnMediaInfoEvent(const vq::MediaInfo& m) override {
    Add("media word17=" + std::to_string(m.word17) + " text8=" + m.text8);
  }
  void OnPlaybackEvent8() override { Add("p8"); }
  void OnPlaybackEvent9() override { Add("p9"); }
  void OnPlaybackEvent10(uint32_t a, uint32_t b) override {
    Add("p10 " + std::to_string(a) + "," + std::to_string(b));
  }
  // Only the first and last of the four words are written: {5, 6, 7, 8} with "ab" gives "p11 5,8
  // ab".
  void OnPlaybackEvent11(const std::array<uint32_t, 4>& v, const std::string& t) override {
    Add("p11 " + std::to_string(v[0]) + "," + std::to_string(v[3]) + " " + t);
  }
  void OnPlaybackEvent12() override { Add("p12"); }
  void OnPlaybackEvent13() override { Add("p13"); }
  void OnPlaybackEvent14() override { Add("p14"); }
  void OnPlaybackEvent15() override { Add("p15"); }
  void OnPlaybackEvent16(uint32_t v) override { Add("p16 " + std::to_string(v)); }
  void OnPlaybackEvent17() override { Add("p17"); }
  void OnPlaybackEvent18() override { Add("p18"); }
  void OnPlaybackEvent19() override { Add("p19"); }
  void OnItemSubmitted(uint32_t tag) override { Add("item " + std::to_string(tag)); }
  // SupervisedEvents::Started counts lines equal to this exact word.
  void OnServiceStarted() override { Add("started"); }
  void OnDownloadEvent1(vq::SignWords s, const std::string& t, uint32_t v) override {
    Add("d1 " + S(s) + " " + t + " " + std::to_string(v));
  }
  void OnDownloadEvent2(vq::SignWords s) override { Add("d2 " + S(s)); }
  void OnDownloadEvent3(vq::SignWords s, uint32_t v) override { Add("d3 " + S(s) + " " + std::to_string(v)); }
  void OnDownloadEvent4(vq::SignWords s, uint32_t a, uint32_t b, uint32_t c) override {
    Add("d4 " + S(s) + " " + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c));
  }
  void OnDownloadEvent5(vq::SignWords s) override { Add("d5 " + S(s)); }
  void OnDownloadEvent5Pair(vq::SignWords a, vq::SignWords b, const std::string& t) override {
    Add("d5pair " + S(a) + " " + S(b) + " " + t);
  }
 private:
  // Takes lock_ itself, and std::mutex is not recursive, so a caller must not hold it already.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines.push_back(line);
  }
  // Guards lines and raw. It is private, so a derived class that keeps more state needs a mutex of
  // its own, as SupervisedEvents has.
  std::mutex lock_;
};
