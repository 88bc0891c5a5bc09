#include "SimGenerator.h"

#include <cmath>
#include <cstdio>

namespace {

const char* const fixedCommands[] = {"set str1", "set stop", "get puls", "get curr"};
const std::string freqPrefix = "set freq=";

bool isPrefixOfACommand(const std::string& text) {
    if (freqPrefix.compare(0, text.size(), text) == 0)
        return true;
    for (const char* c : fixedCommands)
        if (std::string(c).compare(0, text.size(), text) == 0)
            return true;
    return false;
}

} // namespace

std::string SimGenerator::feed(const std::string& bytes, double nowMs) {
    buffer_ += bytes;
    lastByteMs_ = nowMs;
    return parse(nowMs, false);
}

std::string SimGenerator::idle(double nowMs) {
    if (buffer_.empty() || nowMs - lastByteMs_ < quietMs)
        return {};
    return parse(nowMs, true);
}

double SimGenerator::idleDue() const {
    return buffer_.empty() ? -1.0 : lastByteMs_ + quietMs;
}

std::string SimGenerator::parse(double nowMs, bool quiet) {
    std::string reply;
    while (!buffer_.empty()) {
        if (buffer_.rfind(freqPrefix, 0) == 0) {
            size_t end = freqPrefix.size();
            while (end < buffer_.size() && buffer_[end] >= '0' && buffer_[end] <= '9')
                ++end;
            if (end == buffer_.size() && !quiet)
                break; // more digits may follow
            reply += execute(buffer_.substr(0, end), nowMs);
            buffer_.erase(0, end);
            continue;
        }
        bool matched = false;
        for (const char* c : fixedCommands) {
            const std::string command(c);
            if (buffer_.rfind(command, 0) == 0) {
                reply += execute(command, nowMs);
                buffer_.erase(0, command.size());
                matched = true;
                break;
            }
        }
        if (matched)
            continue;
        if (!quiet && isPrefixOfACommand(buffer_))
            break;           // the rest of the command is on its way
        buffer_.erase(0, 1); // noise: drop a byte and look again
    }
    return reply;
}

void SimGenerator::settle(double nowMs) {
    if (running_)
        counted_ += frequency_ * (nowMs - since_) / 1000.0;
    since_ = nowMs;
}

uint64_t SimGenerator::count(double nowMs) const {
    double pulses = counted_;
    if (running_)
        pulses += frequency_ * (nowMs - since_) / 1000.0;
    return static_cast<uint64_t>(std::floor(pulses));
}

uint64_t SimGenerator::total(double nowMs) const {
    return static_cast<uint64_t>(std::floor(totalBefore_)) + count(nowMs);
}

std::string SimGenerator::execute(const std::string& command, double nowMs) {
    commands_.push_back(command);
    if (command.rfind(freqPrefix, 0) == 0) {
        const std::string digits = command.substr(freqPrefix.size());
        if (!digits.empty() && digits.size() <= 3) {
            const int hz = std::stoi(digits);
            if (hz <= 100) {
                settle(nowMs);
                frequency_ = hz;
            }
        }
        return {};
    }
    if (command == "set str1") {
        if (!running_) {
            // A new run counts from zero; the second "set str1" of a start changes nothing.
            totalBefore_ += counted_;
            counted_ = 0;
            since_ = nowMs;
            running_ = true;
        }
        return {};
    }
    if (command == "set stop") {
        settle(nowMs);
        running_ = false;
        return {};
    }
    if (silentAfter >= 0 && replies_ >= silentAfter)
        return {}; // still counting, but no longer answering
    ++replies_;
    char reply[16];
    std::snprintf(reply, sizeof reply, "%05llu\n\r",
                  static_cast<unsigned long long>(count(nowMs) % 100000));
    return garbage ? std::string("\x7f#?~") + reply : std::string(reply);
}
