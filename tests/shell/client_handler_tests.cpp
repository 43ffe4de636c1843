// The handler's closing rules with real windows and views (needs a display).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <thread>

#include "client_app_delegate.h"
#include "client_handler.h"
#include "html_document.h"
#include "velanto_app.h"

// The program carries the real document; these tests only need a page: "<p>ok</p>".
const char html[] = "3c703e6f6b3c2f703e";

namespace {

class ClientHandlerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

    void SetUp() override { handler_ = ClientHandler::Create(); }

    void TearDown() override {
        handler_->CloseAllBrowsers(true);
        handler_.reset();
        EXPECT_EQ(ClientHandler::GetInstance(), nullptr);
    }

    // Opens a window with a view and counts how often it is destroyed.
    void OpenBrowser() {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* view = webkit_web_view_new();
        gtk_container_add(GTK_CONTAINER(window), view);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer count) {
                             ++*static_cast<int*>(count);
                         }),
                         &destroyed_);
        handler_->OnAfterCreated(window, WEBKIT_WEB_VIEW(view));
        gtk_widget_show_all(window);
    }

    // Runs the main loop until done() holds or the time is up.
    bool RunUntil(const std::function<bool()>& done, int seconds = 10) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void Settle(int milliseconds) {
        RunUntil([start = std::chrono::steady_clock::now(), milliseconds] {
            return std::chrono::steady_clock::now() - start >
                   std::chrono::milliseconds(milliseconds);
        });
    }

    std::shared_ptr<ClientHandler> handler_;
    int destroyed_ = 0;
};

TEST_F(ClientHandlerTest, IsTheProcessWideInstance) {
    EXPECT_EQ(ClientHandler::GetInstance(), handler_.get());
    EXPECT_EQ(handler_->GetTitle(), "Velanto");
    EXPECT_FALSE(handler_->IsClosing());
}

TEST_F(ClientHandlerTest, QuitTwiceClosesTheBrowserOnce) {
    OpenBrowser();
    ClientAppDelegate delegate;
    delegate.TryToTerminateApplication();
    delegate.TryToTerminateApplication();
    ASSERT_TRUE(RunUntil([&] { return handler_->BrowserCount() == 0; }));
    EXPECT_TRUE(handler_->IsClosing());
    delegate.TryToTerminateApplication();
    Settle(300);
    EXPECT_EQ(destroyed_, 1);
}

TEST_F(ClientHandlerTest, ClosingFlagWaitsForTheLastBrowser) {
    OpenBrowser();
    OpenBrowser();
    handler_->CloseAllBrowsers(true);
    EXPECT_EQ(handler_->BrowserCount(), 0u);
    EXPECT_EQ(destroyed_, 2);
    EXPECT_TRUE(handler_->IsClosing());
}

TEST_F(ClientHandlerTest, CloseFromAnotherThreadHappensOnTheMainLoop) {
    OpenBrowser();
    std::thread other([this] { handler_->CloseAllBrowsers(false); });
    other.join();
    // Nothing is touched from the other thread; the main loop does the closing.
    EXPECT_EQ(handler_->BrowserCount(), 1u);
    ASSERT_TRUE(RunUntil([&] { return handler_->BrowserCount() == 0; }));
    EXPECT_EQ(destroyed_, 1);
}

// A page whose process never answers (as one blocked in a module call): closing still
// takes the window down, at the latest when the grace has run out.
TEST_F(ClientHandlerTest, CloseOfAHungPageTakesTheWindowDownWithinTheGrace) {
    OpenBrowser();
    WebKitWebView* view = handler_->GetFirstView();
    handler_->LoadDocument(view,
                           "data:text/html,<body onbeforeunload='return null'><p>busy</p><script>"
                           "setTimeout(() => { for (;;) {} }, 300)</script></body>");
    ASSERT_TRUE(RunUntil([&] { return !webkit_web_view_is_loading(view); }));
    Settle(800);
    const auto asked = std::chrono::steady_clock::now();
    handler_->CloseAllBrowsers(false);
    ASSERT_TRUE(RunUntil([&] { return handler_->BrowserCount() == 0; }, 10));
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(waited, std::chrono::milliseconds(ClientHandler::kCloseGraceMs + 1000));
    EXPECT_EQ(destroyed_, 1);
}

TEST_F(ClientHandlerTest, ViewShowsNoDocumentButItsOwn) {
    OpenBrowser();
    WebKitWebView* view = handler_->GetFirstView();
    const std::string own = "data:text/html,<p>own</p>";
    handler_->LoadDocument(view, own);
    ASSERT_TRUE(RunUntil([&] { return !webkit_web_view_is_loading(view); }));
    webkit_web_view_load_uri(view, "data:text/html,<p>other</p>");
    Settle(500);
    EXPECT_EQ(webkit_web_view_get_uri(view), own);
    // Moving within the document is no navigation elsewhere.
    webkit_web_view_load_uri(view, (own + "#part").c_str());
    ASSERT_TRUE(RunUntil([&] { return std::string(webkit_web_view_get_uri(view)) != own; }));
}

// The window the application really opens: a dropped file must not replace the interface, and
// the page is drawn without GPU compositing.
TEST(BrowserWindowTest, ViewTakesNoDroppedFilesAndDrawsWithoutCompositing) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_EQ(ClientHandler::GetInstance(), nullptr);
    GtkApplication* application =
        gtk_application_new("org.velanto.VelantoWindowTest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
    {
        VelantoApp app(false);
        app.OnContextInitialized(application);
        std::shared_ptr<ClientHandler> handler = app.GetDefaultClient();
        ASSERT_NE(handler, nullptr);
        WebKitWebView* view = handler->GetFirstView();
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(view)), nullptr);
        EXPECT_EQ(
            webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        handler->CloseAllBrowsers(true);
    }
    g_object_unref(application);
}

}  // namespace
