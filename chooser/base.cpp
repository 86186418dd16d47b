// colourpick: shows the GTK colour selection dialog and ends with status 0
// when the dialog's run ends.
#include <cstdlib>

#include <gtk/gtk.h>

namespace {

// GLib takes every handler as a GCallback and calls it with the signal's own
// argument list; the conversion to the generic function pointer type is the
// one GLib expects.
template <typename Handler>
GCallback as_callback(Handler *handler)
{
    return reinterpret_cast<GCallback>(handler);
}

// Returning FALSE lets the close request go on to the dialog's run, which
// then ends.
gboolean diag_del(GtkWidget *, GdkEvent *, gpointer)
{
    g_print("Dialog Exit.");
    return FALSE;
}

void diag_destr(GtkWidget *, gpointer)
{
    g_print("Dialog Destroyed.");
}

// The dialog lives until the process ends; it is not destroyed first.
[[noreturn]] void open_colour()
{
    GtkWidget *dialog = gtk_color_selection_dialog_new("Colour Chooser");

    g_signal_connect_data(dialog, "delete_event", as_callback(diag_del),
        nullptr, nullptr, GConnectFlags(0));
    g_signal_connect_data(dialog, "destroy", as_callback(diag_destr),
        nullptr, nullptr, GConnectFlags(0));
    gtk_dialog_run(GTK_DIALOG(dialog));
    std::exit(0);
}

} // namespace

int main(int argc, char *argv[])
{
    gtk_init(&argc, &argv);
    open_colour();
}
