/* Renders SVG artwork to PNG at build time: the window icon, and the page's pictures, at twice
 * their own size for sharp drawing on dense screens. Raster pictures keep the program and its web
 * process from loading and running an SVG engine at every start just to draw a few icons.
 *
 *   velanto_render_png INPUT.svg OUTPUT.png WIDTH     a square of WIDTH pixels at most
 *   velanto_render_png INPUT.svg OUTPUT.png xFACTOR   FACTOR times its own size
 *   velanto_render_png --each xFACTOR DIR INPUT.svg...  each into DIR/NAME.png, in one step */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Render(const char* program, const char* input, const char* output, const char* size) {
    int width = 0, height = 0;
    if (size[0] == 'x') {
        int factor = atoi(size + 1);
        if (gdk_pixbuf_get_file_info(input, &width, &height) == NULL || factor <= 0) {
            fprintf(stderr, "%s: cannot read the size of %s\n", program, input);
            return 1;
        }
        width *= factor;
        height *= factor;
    } else {
        width = height = atoi(size);
    }
    GError* error = NULL;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file_at_scale(input, width, height, TRUE, &error);
    if (picture == NULL ||
        !gdk_pixbuf_save(picture, output, "png", &error, "compression", "9", NULL)) {
        fprintf(stderr, "%s: %s: %s\n", program, input, error != NULL ? error->message : "failed");
        return 1;
    }
    g_object_unref(picture);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 5 && strcmp(argv[1], "--each") == 0) {
        for (int i = 4; i < argc; ++i) {
            gchar* base = g_path_get_basename(argv[i]);
            char* dot = strrchr(base, '.');
            if (dot != NULL) *dot = '\0';
            gchar* name = g_strconcat(base, ".png", NULL);
            gchar* output = g_build_filename(argv[3], name, NULL);
            int status = Render(argv[0], argv[i], output, argv[2]);
            g_free(output);
            g_free(name);
            g_free(base);
            if (status != 0) return status;
        }
        return 0;
    }
    if (argc != 4) {
        fprintf(stderr,
                "usage: %s INPUT.svg OUTPUT.png WIDTH|xFACTOR\n"
                "       %s --each xFACTOR DIR INPUT.svg...\n",
                argv[0], argv[0]);
        return 2;
    }
    return Render(argv[0], argv[1], argv[2], argv[3]);
}
