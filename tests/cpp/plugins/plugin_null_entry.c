/* A plugin whose entry point symbol exists but resolves to a null address: an absolute symbol of value 0. */
__asm__(
    ".globl get_rknn_custom_op\n"
    ".type get_rknn_custom_op, @function\n"
    ".set get_rknn_custom_op, 0\n");
