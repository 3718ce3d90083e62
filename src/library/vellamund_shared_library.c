/* The shared engine library is built from the static archive; this unit only
 * gives the target a source of its own. */
typedef int vellamund_shared_library_unit;
