// The main window under a private Xvfb while the store cannot be written: a lasting
// banner with the store's error, gone once a save works again; and the banner that names
// the database start-up set aside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/window_test.h"
#include "ui/main_window.h"
#include "ui/shell_model.h"

namespace {

using namespace wendrill::ui;
using wendrill_test::Pixels;

using StoreBanner = wendrill_test::WindowTest;

TEST_F(StoreBanner, ShowsWhileSavesFailAndGoesWhenTheyWork) {
  std::atomic<bool> failing{true};
  std::optional<Pixels> with_banner, without_banner;
  MainWindowHooks hooks;
  hooks.jobs.store_problem = [&]() -> std::optional<std::string> {
    if (failing) return std::string("attempt to write a readonly database");
    return std::nullopt;
  };
  hooks.windows.after_render = [&](int w, int h, MainApp& st) {
    if (st.shell.store_problem && !with_banner) {
      with_banner = Pixels::read(w, h);
      failing = false;
    } else if (!st.shell.store_problem && with_banner) {
      without_banner = Pixels::read(w, h);
      return false;
    }
    return true;
  };
  auto end = wendrill_test::run_window(MainWindowOptions{}, hooks, std::chrono::seconds(120));
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(with_banner && without_banner);
  wendrill_test::maybe_save(*with_banner, "store-banner.png");
  const int side = static_cast<int>(pt(220));
  // The danger fill with its red outline and text at the top of the central panel, below
  // the top bar; the same place is clear once saves work.
  auto reddish = [side](const Pixels& p) {
    int n = 0;
    for (int y = 110; y < 340; ++y) {
      for (int x = side; x < p.w; ++x) {
        const auto c = p.at(x, y);
        n += c.r > 150 && c.g < 130 && c.b < 130;
      }
    }
    return n;
  };
  EXPECT_GT(with_banner->count(palette::kDangerFill, side, 110, 1280, 340), 10000);
  EXPECT_GT(reddish(*with_banner), 2000);
  EXPECT_EQ(without_banner->count(palette::kDangerFill, side, 110, 1280, 340), 0);
  EXPECT_EQ(reddish(*without_banner), 0);
}

TEST_F(StoreBanner, NamesTheDatabaseThatStartUpSetAside) {
  const std::string aside = "/home/u/.local/share/Wendrill/wendrill.db.broken-1765938000";
  const std::vector<std::string> notices{store_set_aside_text(aside, "file is not a database")};
  std::optional<Pixels> shown;
  std::vector<std::string> kept;
  MainWindowHooks hooks;
  hooks.jobs.store_notices = [&] { return notices; };
  hooks.windows.after_render = [&](int w, int h, MainApp& st) {
    Pixels p = Pixels::read(w, h);
    if (p.count(palette::kDangerFill, static_cast<int>(pt(220)), 110, 1280, 340) <= 10000) return true;
    shown = std::move(p);
    kept = st.shell.store_notices;
    return false;
  };
  auto end = wendrill_test::run_window(MainWindowOptions{}, hooks, std::chrono::seconds(120));
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(shown.has_value());
  wendrill_test::maybe_save(*shown, "store-set-aside-banner.png");
  EXPECT_EQ(kept, notices);
  const std::string& text = notices[0];
  EXPECT_NE(text.find(aside), std::string::npos) << text;
  EXPECT_NE(text.find("file is not a database"), std::string::npos) << text;
  EXPECT_NE(text.find("nothing was deleted"), std::string::npos) << text;
}

}  // namespace
