#pragma once
// A fine system timer for the length of a run. Windows rounds every sleep
// and timed wait up to its timer period, 15.6 ms by default, longer than
// some of the bootloader's windows; a run asks for 1 ms and gives it back
// at its end. Other systems time finely anyway: nothing happens there.
namespace kavrin {

class FineTimerPeriod {
public:
    FineTimerPeriod();
    ~FineTimerPeriod();
    FineTimerPeriod(const FineTimerPeriod&) = delete;
    FineTimerPeriod& operator=(const FineTimerPeriod&) = delete;
    // True while this object holds the 1 ms period.
    bool held() const { return held_; }

private:
    bool held_ = false;
};

}  // namespace kavrin
