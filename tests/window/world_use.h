#pragma once

// When a flow suite that shares one launcher world among its steps (the launcher with its
// home, desktop and network) makes a new one: a step that needs a world nobody has used takes
// the suite's first one only while no step has touched it, and no step takes a world that a
// failed step left behind.
namespace zern::test {

class WorldUse {
 public:
  // Called by every step as it starts: whether it must make a new world, `anew` when it needs
  // one that no step has used.
  bool needs_new(bool anew) {
    const bool remake = dirty_ || (anew && !pristine_);
    pristine_ = false;
    return remake;
  }
  void made() {
    pristine_ = true;
    dirty_ = false;
  }
  void failed() { dirty_ = true; }
  bool dirty() const { return dirty_; }

 private:
  bool pristine_ = false;
  bool dirty_ = false;
};

}  // namespace zern::test
