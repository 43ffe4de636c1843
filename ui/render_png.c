/* Renders SVG artwork to PNG at build time: the window icon, and the page's pictures, at twice
 * their own size for sharp drawing on dense screens. Raster pictures keep the program and its web
 * process from loading and running an SVG engine at every start just to draw a few icons.
 *
 *   velanto_render_png INPUT.svg OUTPUT.png WIDTH     a square of WIDTH pixels at most
 *   velanto_render_png INPUT.svg OUTPUT.png xFACTOR   FACTOR times its own size */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s INPUT.svg OUTPUT.png WIDTH|xFACTOR\n", argv[0]);
        return 2;
    }
    int width = 0, height = 0;
    if (argv[3][0] == 'x') {
        int factor = atoi(argv[3] + 1);
        if (gdk_pixbuf_get_file_info(argv[1], &width, &height) == NULL || factor <= 0) {
            fprintf(stderr, "%s: cannot read the size of %s\n", argv[0], argv[1]);
            return 1;
        }
        width *= factor;
        height *= factor;
    } else {
        width = height = atoi(argv[3]);
    }
    GError* error = NULL;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file_at_scale(argv[1], width, height, TRUE, &error);
    if (picture == NULL ||
        !gdk_pixbuf_save(picture, argv[2], "png", &error, "compression", "9", NULL)) {
        fprintf(stderr, "%s: %s\n", argv[0], error != NULL ? error->message : "failed");
        return 1;
    }
    g_object_unref(picture);
    return 0;
}
