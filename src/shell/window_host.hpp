#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/embedded_view_host.hpp"

namespace varnel::shell {

// What the folder dialog was asked for.
struct FolderDialogOptions {
    std::string title;
    std::optional<std::string> default_path;
    bool directory = true;
};

// The main window "main" and the tray, as the rest of the shell uses them. Every method runs on
// the main thread; window calls drop their failures.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    // Whether there is a main window (none when headless).
    virtual bool has_main_window() const = 0;
    // Loads the page into the main window.
    virtual void load(const std::string& url) = 0;
    // Unminimise, show and focus, each tried even when an earlier one failed.
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
    virtual void minimize() = 0;
    virtual void toggle_maximize() = 0;
    virtual bool is_maximized() const = 0;
    // Lets the user move the window with the pointer button that is down.
    virtual void start_dragging() = 0;

    // The child views over the main window's page; none when headless. Like every method here,
    // the host answers on the main thread only: the shell wraps it for the command threads.
    virtual std::shared_ptr<platform::EmbeddedViewHost> child_views() = 0;

    // Builds the tray icon with its menu; false when the menu or the icon cannot be made.
    virtual bool build_tray(std::function<void(const std::string& id)> on_menu) = 0;
    virtual void set_tray_tooltip(const std::string& text) = 0;

    // Opens the folder chooser; `done` gets the chosen path, or none when cancelled.
    virtual void choose_folder(const FolderDialogOptions& options,
                               std::function<void(std::optional<std::string>)> done) = 0;
};

// No window, no tray, no dialogs: the headless shell.
class HeadlessWindowHost : public WindowHost {
public:
    bool has_main_window() const override { return false; }
    void load(const std::string&) override {}
    void show_main_window() override {}
    void hide_main_window() override {}
    void minimize() override {}
    void toggle_maximize() override {}
    bool is_maximized() const override { return false; }
    void start_dragging() override {}
    std::shared_ptr<platform::EmbeddedViewHost> child_views() override { return nullptr; }
    bool build_tray(std::function<void(const std::string&)>) override { return true; }
    void set_tray_tooltip(const std::string&) override {}
    void choose_folder(const FolderDialogOptions&,
                       std::function<void(std::optional<std::string>)> done) override {
        done(std::nullopt);
    }
};

}  // namespace varnel::shell
