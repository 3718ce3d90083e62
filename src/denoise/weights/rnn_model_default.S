/* The trained recurrent denoiser model: 87,503 int8 values, see
   tools/train/rnn/README.md for how it is made. */
    .section .rodata
    .balign 64
    .globl vellamund_rnn_model_data
    .hidden vellamund_rnn_model_data
    .type vellamund_rnn_model_data, @object
vellamund_rnn_model_data:
    .incbin "rnn_model_default.bin"
    .globl vellamund_rnn_model_data_end
    .hidden vellamund_rnn_model_data_end
vellamund_rnn_model_data_end:
    .size vellamund_rnn_model_data, vellamund_rnn_model_data_end - vellamund_rnn_model_data
    .section .note.GNU-stack,"",@progbits
