/*
 * Loads the menu bar from the compiled resources and gives it translated titles. The titles are
 * found by position, not by action or current label, so the tables here and the order of entries
 * in the resource have to change together. LoadMainMenu calls RetitleMainMenu once; since the
 * texts come from the fixed English keys, it can be run again on a menu already translated.
 */
#include "main_menu.h"

#include <glib/gi18n.h>
#include <gtk/gtk.h>
#include <libintl.h>

namespace {

constexpr char kMenuResource[] = "/org/velanto/Velanto/main-menu.ui";

// With their mnemonics (Alt+V, Alt+W, Alt+H in English); each language picks its own letters.
constexpr const char* kSubmenuTitles[] = {N_("_Velanto"), N_("_Window"), N_("_Help")};

struct ItemTitle {
    int submenu;
    int position;
    const char* key;
};

// Both numbers count from zero: {0, 2, "Quit"} is the third entry of the first submenu. An entry
// not listed keeps the label it has in the resource. N_ only marks the text for extraction;
// dgettext translates it when the label is set.
constexpr ItemTitle kItemTitles[] = {
    {0, 0, N_("About Velanto")}, {0, 2, N_("Quit")},     {1, 0, N_("Minimize")},
    {1, 1, N_("Zoom In")},       {1, 2, N_("Zoom Out")}, {1, 3, N_("Actual Size")},
    {2, 0, N_("Velanto Help")},
};

// Menu items cannot be edited in place: replace the item by a copy with the new label.
void SetLabel(GMenu* menu, int position, const char* label) {
    // The copy takes over the item's attributes and links, so its action and submenu survive. It
    // has to be made before the removal, and goes back at the same position so that the other
    // entries keep theirs.
    GMenuItem* item = g_menu_item_new_from_model(G_MENU_MODEL(menu), position);
    g_menu_item_set_label(item, label);
    g_menu_remove(menu, position);
    g_menu_insert_item(menu, position, item);
    g_object_unref(item);
}

std::string LabelOf(GMenuModel* model, int position) {
    gchar* label = nullptr;
    if (!g_menu_model_get_item_attribute(model, position, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
        return "-";
    }
    std::string result(label);
    g_free(label);
    return result;
}

}  // namespace

GMenu* LoadMainMenu() {
    // Checked first because GtkBuilder ends the program when the resource does not exist.
    if (!g_resources_get_info(kMenuResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr,
                              nullptr)) {
        return nullptr;
    }
    GtkBuilder* builder = gtk_builder_new_from_resource(kMenuResource);
    GObject* object = gtk_builder_get_object(builder, "MainMenu");
    // The builder owns the object, so a reference of the caller's own is taken before the builder
    // is released.
    GMenu* menu = G_IS_MENU(object) ? G_MENU(g_object_ref(object)) : nullptr;
    g_object_unref(builder);
    if (menu != nullptr) RetitleMainMenu(menu);
    return menu;
}

void RetitleMainMenu(GMenu* menubar) {
    int count = g_menu_model_get_n_items(G_MENU_MODEL(menubar));
    for (int index = 0; index < 3 && index < count; ++index) {
        GMenuModel* submenu =
            g_menu_model_get_item_link(G_MENU_MODEL(menubar), index, G_MENU_LINK_SUBMENU);
        if (submenu == nullptr) continue;
        if (G_IS_MENU(submenu)) {
            int items = g_menu_model_get_n_items(submenu);
            for (const ItemTitle& title : kItemTitles) {
                if (title.submenu == index && title.position < items) {
                    SetLabel(G_MENU(submenu), title.position, dgettext(kTextDomain, title.key));
                }
            }
        }
        g_object_unref(submenu);
        SetLabel(menubar, index, dgettext(kTextDomain, kSubmenuTitles[index]));
    }
}

std::string DescribeMenu(GMenuModel* menubar) {
    std::string text;
    int count = g_menu_model_get_n_items(menubar);
    for (int index = 0; index < count; ++index) {
        // Labels appear as they stand in the model, translated and with their mnemonic
        // underscores, so an English menu begins with "0", a tab and "_Velanto". Only one level is
        // opened; what lies inside a section is not listed.
        text += std::to_string(index) + "\t" + LabelOf(menubar, index) + "\n";
        GMenuModel* submenu = g_menu_model_get_item_link(menubar, index, G_MENU_LINK_SUBMENU);
        if (submenu == nullptr) continue;
        int items = g_menu_model_get_n_items(submenu);
        for (int position = 0; position < items; ++position) {
            text += std::to_string(index) + "." + std::to_string(position) + "\t" +
                    LabelOf(submenu, position) + "\n";
        }
        g_object_unref(submenu);
    }
    return text;
}
