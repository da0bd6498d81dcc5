/* A library without the plugin entry point. */
int plugin_no_entry_marker(void) { return 1; }
