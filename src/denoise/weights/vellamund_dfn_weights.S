/* Trained parameters of the neural denoiser: 1,517,904 little-endian floats
   in layer order (see tools/train/dfn/README.md for how they are made). */
    .section .rodata
    .balign 64
    .globl vellamund_dfn_weights
    .hidden vellamund_dfn_weights
    .type vellamund_dfn_weights, @object
vellamund_dfn_weights:
    .incbin "vellamund_dfn_weights.bin"
    .globl vellamund_dfn_weights_end
    .hidden vellamund_dfn_weights_end
vellamund_dfn_weights_end:
    .size vellamund_dfn_weights, vellamund_dfn_weights_end - vellamund_dfn_weights
    .section .note.GNU-stack,"",@progbits
