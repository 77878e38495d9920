/* The shared library is built from the whole static archive; this file only
 * gives the target a source of its own. */
typedef int tavrin_shared_library_anchor_unused;
