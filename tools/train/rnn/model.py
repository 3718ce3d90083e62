"""The recurrent denoiser's network in PyTorch, with the engine's shapes and GRU
variant: the reset gate multiplies the previous state before the recurrent
product, gates stored in the order update, reset, candidate, and
h' = z*h + (1-z)*candidate. (torch.nn.GRU applies the reset after the product
and mixes the other way round, so it is not used.)

Weight layout equals the engine's: dense [inputs, neurons], GRU [inputs, 3N]."""
import torch
from torch import nn

CLIP = 0.499  # int8 in units of 1/256 holds -0.5 .. 0.496


@torch.jit.script
def gru_scan(xp: torch.Tensor, recurrent: torch.Tensor, h: torch.Tensor) -> torch.Tensor:
    n = h.shape[1]
    u_gates = recurrent[:, : 2 * n]
    u_cand = recurrent[:, 2 * n:]
    outs = []
    # unbind once: indexing xp[:, t] in the loop would make the backward pass
    # materialise a full-size gradient per step.
    for x in xp.unbind(1):
        zr = torch.sigmoid(x[:, : 2 * n] + h @ u_gates)
        z = zr[:, :n]
        r = zr[:, n:]
        c = torch.relu(x[:, 2 * n:] + (r * h) @ u_cand)
        h = z * h + (1 - z) * c
        outs.append(h)
    return torch.stack(outs, 1)


class Dense(nn.Module):
    def __init__(self, inputs, neurons):
        super().__init__()
        self.weight = nn.Parameter(torch.empty(inputs, neurons))
        self.bias = nn.Parameter(torch.zeros(neurons))
        nn.init.uniform_(self.weight, -(6 / (inputs + neurons)) ** 0.5, (6 / (inputs + neurons)) ** 0.5)

    def forward(self, x):
        return x @ self.weight + self.bias


class GRU(nn.Module):
    def __init__(self, inputs, neurons):
        super().__init__()
        self.neurons = neurons
        self.input_weights = nn.Parameter(torch.empty(inputs, 3 * neurons))
        self.recurrent_weights = nn.Parameter(torch.empty(neurons, 3 * neurons))
        self.bias = nn.Parameter(torch.zeros(3 * neurons))
        a = (6 / (inputs + neurons)) ** 0.5
        nn.init.uniform_(self.input_weights, -a, a)
        for g in range(3):
            nn.init.orthogonal_(self.recurrent_weights.data[:, g * neurons:(g + 1) * neurons])

    def forward(self, x, h0=None):
        if h0 is None:
            h0 = x.new_zeros(x.shape[0], self.neurons)
        xp = x @ self.input_weights + self.bias
        return gru_scan(xp, self.recurrent_weights, h0)


class RnnDenoiser(nn.Module):
    def __init__(self):
        super().__init__()
        self.input_dense = Dense(42, 24)
        self.vad_gru = GRU(24, 24)
        self.noise_gru = GRU(90, 48)
        self.denoise_gru = GRU(114, 96)
        self.gain_dense = Dense(96, 22)
        self.vad_dense = Dense(24, 1)

    def forward(self, features, states=None):
        """features [B, T, 42] -> gains [B, T, 22], vad [B, T, 1], final states."""
        s = states or (None, None, None)
        d = torch.tanh(self.input_dense(features))
        v = self.vad_gru(d, s[0])
        vad = torch.sigmoid(self.vad_dense(v))
        nz = self.noise_gru(torch.cat([d, v, features], -1), s[1])
        dn = self.denoise_gru(torch.cat([v, nz, features], -1), s[2])
        gains = torch.sigmoid(self.gain_dense(dn))
        return gains, vad, (v[:, -1], nz[:, -1], dn[:, -1])

    def clip_weights(self):
        with torch.no_grad():
            for p in self.parameters():
                p.clamp_(-CLIP, CLIP)

    def packed_tensors(self):
        """Tensors in the order of the engine's packed model file."""
        return [
            self.input_dense.weight, self.input_dense.bias,
            self.vad_gru.input_weights, self.vad_gru.recurrent_weights, self.vad_gru.bias,
            self.noise_gru.input_weights, self.noise_gru.recurrent_weights, self.noise_gru.bias,
            self.denoise_gru.input_weights, self.denoise_gru.recurrent_weights, self.denoise_gru.bias,
            self.gain_dense.weight, self.gain_dense.bias,
            self.vad_dense.weight, self.vad_dense.bias,
        ]
