"""Training-side mirror of the engine's neural denoiser (src/denoise/vellamund_dfn_*).

Everything here matches the C++ streaming model frame for frame: the analysis
features (Vorbis window, 1/480 norm, ERB bands, running mean and unit
normalisation with their initial ramps, three-frame contexts), the network with
causal time padding, and the enhancement path (band gains on the spectrum two
frames back, five-tap deep filter on the low 96 bins over the gain-applied
history, windowed inverse transform, overlap-add at hop 240).

The exported table is one float32 array in the engine's layer order.
"""
import math

import numpy as np
import scipy.signal
import torch
import torch.nn as nn
import torch.nn.functional as F

N_WIN = 480
HOP = 240
BINS = 241
ERB_BANDS = 32
DF_BINS = 96
DF_ORDER = 5
NORM_ALPHA = np.float32(0.995)
TABLE_FLOATS = 1517904

ERB_WIDTHS = [2] * 20 + [6, 8, 9, 10, 12, 14, 16, 18, 21, 25, 28, 34]
assert sum(ERB_WIDTHS) == BINS


def vorbis_window(n=N_WIN):
    i = np.arange(n, dtype=np.float64)
    s = np.sin(0.5 * np.pi * (i + 0.5) / (n / 2))
    return np.sin(np.float32(0.5 * np.pi) * (s * s).astype(np.float32)).astype(np.float32)


WINDOW = vorbis_window()


def erb_matrix():
    m = np.zeros((BINS, ERB_BANDS), dtype=np.float64)
    start = 0
    for b, w in enumerate(ERB_WIDTHS):
        m[start:start + w, b] = 1.0 / w
        start += w
    return m


ERB_MAT = erb_matrix()
# expansion of band gains to bins
ERB_EXPAND = (erb_matrix() > 0).astype(np.float32).T  # [32, 241]


def ramp(a, b, n):
    return a + (b - a) / (n - 1) * np.arange(n)


def analysis(x):
    """x: [B, L] float, L = HOP * (T + 1). Returns features as numpy float32.

    erb [B,T,32], df_re/df_im [B,T,96], spec complex [B,T,241] (not delayed).
    """
    x = np.asarray(x, dtype=np.float64)
    B, L = x.shape
    T = (L - N_WIN) // HOP + 1
    idx = np.arange(T)[:, None] * HOP + np.arange(N_WIN)[None, :]
    frames = x[:, idx] * WINDOW.astype(np.float64)
    spec = np.fft.rfft(frames, axis=-1) / N_WIN  # [B,T,241]
    power = spec.real ** 2 + spec.imag ** 2
    e = power @ ERB_MAT + 1e-16
    e = 10.0 * np.log10(e)
    a = float(NORM_ALPHA)
    init = ramp(-60.0, -90.0, ERB_BANDS)
    zi = (a * init)[None, :, None] * np.ones((B, 1, 1))
    mean, _ = scipy.signal.lfilter([1 - a], [1, -a], e.transpose(0, 2, 1), axis=-1, zi=zi)
    erb = (e - mean.transpose(0, 2, 1)) / 40.0
    mag = np.abs(spec[:, :, :DF_BINS])
    init_u = ramp(0.001, 0.0001, DF_BINS)
    zi = (a * init_u)[None, :, None] * np.ones((B, 1, 1))
    unit, _ = scipy.signal.lfilter([1 - a], [1, -a], mag.transpose(0, 2, 1), axis=-1, zi=zi)
    d = np.sqrt(unit.transpose(0, 2, 1))
    d = np.where(d == 0, 1.0, d)
    low = spec[:, :, :DF_BINS] / d
    return (erb.astype(np.float32), low.real.astype(np.float32),
            low.imag.astype(np.float32), spec.astype(np.complex64))


class GroupedLinear(nn.Module):
    def __init__(self, n_in, n_out, groups=8):
        super().__init__()
        self.g = groups
        self.i = n_in // groups
        self.o = n_out // groups
        w = torch.empty(groups, self.i, self.o)
        bound = 1.0 / math.sqrt(self.i)
        with torch.no_grad():
            w.uniform_(-bound, bound)
        self.weight = nn.Parameter(w)

    def forward(self, x):
        s = x.shape[:-1]
        x = x.reshape(*s, self.g, self.i)
        y = torch.einsum('...gi,gio->...go', x, self.weight)
        return y.reshape(*s, self.g * self.o)


def conv(cin, cout, kt, kf, stride=1):
    groups = math.gcd(cin, cout) if not (kt == 1 and kf == 1) else 1
    return nn.Conv2d(cin, cout, (kt, kf), stride=(1, stride), padding=(0, kf // 2),
                     groups=groups, bias=False)


def dwconv(c, kf, stride=1):
    return nn.Conv2d(c, c, (1, kf), stride=(1, stride), padding=(0, kf // 2), groups=c, bias=False)


def dw1x1(c):
    return nn.Conv2d(c, c, (1, 1), groups=c, bias=False)


def tconv(c):
    return nn.ConvTranspose2d(c, c, (1, 3), stride=(1, 2), padding=(0, 1), output_padding=(0, 1),
                              groups=c, bias=False)


class DfnModel(nn.Module):
    def __init__(self):
        super().__init__()
        C = 64
        L = [None] * 49
        L[1] = conv(1, C, 3, 3)
        L[2] = nn.BatchNorm2d(C)
        L[3] = dwconv(C, 3, 2)
        L[4] = conv(C, C, 1, 1)
        L[5] = nn.BatchNorm2d(C)
        L[6] = dwconv(C, 3, 2)
        L[7] = conv(C, C, 1, 1)
        L[8] = nn.BatchNorm2d(C)
        L[9] = dwconv(C, 3, 1)
        L[10] = conv(C, C, 1, 1)
        L[11] = nn.BatchNorm2d(C)
        L[12] = conv(2, C, 3, 3)
        L[13] = conv(C, C, 1, 1)
        L[14] = nn.BatchNorm2d(C)
        L[15] = dwconv(C, 3, 2)
        L[16] = conv(C, C, 1, 1)
        L[17] = nn.BatchNorm2d(C)
        L[18] = GroupedLinear(3072, 512)
        L[19] = GroupedLinear(1024, 256)
        L[20] = nn.GRU(256, 256, batch_first=True)
        L[21] = GroupedLinear(256, 256)
        L[22] = nn.GRU(256, 256, batch_first=True)
        L[23] = GroupedLinear(256, 512)
        L[24] = dw1x1(C)
        L[25] = nn.BatchNorm2d(C)
        L[26] = dwconv(C, 3, 1)
        L[27] = conv(C, C, 1, 1)
        L[28] = nn.BatchNorm2d(C)
        L[29] = dw1x1(C)
        L[30] = nn.BatchNorm2d(C)
        L[31] = tconv(C)
        L[32] = conv(C, C, 1, 1)
        L[33] = nn.BatchNorm2d(C)
        L[34] = dw1x1(C)
        L[35] = nn.BatchNorm2d(C)
        L[36] = tconv(C)
        L[37] = conv(C, C, 1, 1)
        L[38] = nn.BatchNorm2d(C)
        L[39] = dw1x1(C)
        L[40] = nn.BatchNorm2d(C)
        L[41] = nn.Conv2d(C, 1, (1, 3), padding=(0, 1), bias=False)
        L[42] = nn.BatchNorm2d(1)
        L[43] = nn.Conv2d(C, 10, (5, 1), groups=2, bias=False)
        L[44] = conv(10, 10, 1, 1)
        L[45] = nn.BatchNorm2d(10)
        L[46] = GroupedLinear(256, 256)
        L[47] = nn.GRU(256, 256, batch_first=True)
        L[48] = GroupedLinear(256, 960)
        self.layers = nn.ModuleList(L[1:])
        with torch.no_grad():
            # start near the identity: gains close to 1, tap 4 real part 1
            L[42].bias.fill_(2.0)
            L[45].weight.fill_(0.1)
            L[45].bias.zero_()
            L[45].bias[8] = 1.0
            L[48].weight.mul_(0.1)

    def L(self, n):
        return self.layers[n - 1]

    def bnr(self, n, x):
        return F.relu(self.L(n)(x))

    def net(self, erb, dfr, dfi):
        """erb [B,T,32], dfr/dfi [B,T,96] -> gains [B,T,32], coef re/im [B,T,5,96]."""
        L = self.L
        B, T, _ = erb.shape
        xe = F.pad(erb.unsqueeze(1), (0, 0, 2, 0))
        e0 = self.bnr(2, L(1)(xe))
        e1 = self.bnr(5, L(4)(L(3)(e0)))
        e2 = self.bnr(8, L(7)(L(6)(e1)))
        e3 = self.bnr(11, L(10)(L(9)(e2)))
        xc = F.pad(torch.stack([dfr, dfi], dim=1), (0, 0, 2, 0))
        c0 = self.bnr(14, L(13)(L(12)(xc)))
        c1 = self.bnr(17, L(16)(L(15)(c0)))
        cemb = F.relu(L(18)(c1.permute(0, 2, 3, 1).reshape(B, T, 3072)))
        emb_in = torch.cat([e3.permute(0, 2, 3, 1).reshape(B, T, 512), cemb], dim=-1)
        emb, _ = L(20)(F.relu(L(19)(emb_in)))
        u = F.relu(L(21)(emb))
        v = L(22)(u)[0] + u
        d = F.relu(L(23)(v)).reshape(B, T, 8, 64).permute(0, 3, 1, 2)
        p3 = self.bnr(25, L(24)(e3)) + d
        d3 = self.bnr(28, L(27)(L(26)(p3)))
        p2 = self.bnr(30, L(29)(e2)) + d3
        d2 = self.bnr(33, L(32)(L(31)(p2)))
        p1 = self.bnr(35, L(34)(e1)) + d2
        d1 = self.bnr(38, L(37)(L(36)(p1)))
        p0 = self.bnr(40, L(39)(e0)) + d1
        gains = torch.sigmoid(L(42)(L(41)(p0)))[:, 0]  # [B,T,32]
        # deep-filter pathway: C0 of the first two frames never reaches it
        mask = torch.ones(1, 1, T, 1, dtype=c0.dtype)
        mask[:, :, :2] = 0
        hist = F.pad(c0 * mask, (0, 0, 4, 0))
        path = self.bnr(45, L(44)(L(43)(hist)))  # [B,10,T,96]
        path = path.permute(0, 2, 3, 1).reshape(B, T, 960)
        s = F.relu(L(46)(emb))
        t = L(47)(s)[0] + s
        coef = torch.tanh(L(48)(t)) + path
        coef = coef.reshape(B, T, 96, 5, 2).permute(0, 1, 3, 2, 4)
        return gains, coef[..., 0], coef[..., 1]

    def enhance(self, erb, dfr, dfi, spec_re, spec_im, with_gains=False):
        """Returns the enhanced spectrum of frames 0..T-3 (re, im) [B,T-2,241]; with_gains adds
        the spectrum after the band gains alone (the deep filter's input)."""
        gains, cr, ci = self.net(erb, dfr, dfi)
        expand = torch.as_tensor(ERB_EXPAND, dtype=gains.dtype)
        g = (gains @ expand)[:, 2:]  # gains of call j+2 applied to frame j
        T2 = g.shape[1]
        hr = spec_re[:, :T2] * g
        hi = spec_im[:, :T2] * g
        lr = F.pad(hr[..., :DF_BINS], (0, 0, 4, 0))
        li = F.pad(hi[..., :DF_BINS], (0, 0, 4, 0))
        cr = cr[:, 2:]
        ci = ci[:, 2:]
        yr = torch.zeros_like(hr[..., :DF_BINS])
        yi = torch.zeros_like(yr)
        for k in range(DF_ORDER):
            ar = lr[:, k:k + T2]
            ai = li[:, k:k + T2]
            br = cr[:, :, k]
            bi = ci[:, :, k]
            yr = yr + br * ar - bi * ai
            yi = yi + br * ai + bi * ar
        out_re = torch.cat([yr, hr[..., DF_BINS:]], dim=-1)
        out_im = torch.cat([yi, hi[..., DF_BINS:]], dim=-1)
        if with_gains:
            return out_re, out_im, hr, hi
        return out_re, out_im


def synth(re, im):
    """Windowed inverse transform and overlap-add at hop 240: [B,T,241] -> [B, 240*(T+1)]."""
    spec = torch.complex(re, im)
    frames = torch.fft.irfft(spec, n=N_WIN, dim=-1) * N_WIN
    frames = frames * torch.as_tensor(WINDOW, dtype=frames.dtype)
    B, T, _ = frames.shape
    out = F.fold(frames.transpose(1, 2), output_size=(1, HOP * (T + 1)), kernel_size=(1, N_WIN),
                 stride=(1, HOP))
    return out.reshape(B, -1)


def layer_tables(model):
    """The parameter tables in the engine's order, as numpy float32 arrays."""
    out = []
    for layer in model.layers:
        if isinstance(layer, nn.BatchNorm2d):
            out += [layer.weight, layer.bias, layer.running_mean, layer.running_var]
        elif isinstance(layer, nn.GRU):
            wih = layer.weight_ih_l0.detach()
            whh = layer.weight_hh_l0.detach()
            bih = layer.bias_ih_l0.detach()
            bhh = layer.bias_hh_l0.detach()
            out += list(wih.chunk(3)) + list(whh.chunk(3)) + list(bih.chunk(3)) + list(bhh.chunk(3))
        else:
            out.append(layer.weight)
    return [t.detach().float().contiguous().numpy().reshape(-1) for t in out]


def export_table(model, path):
    tables = layer_tables(model)
    assert len(tables) == 126, len(tables)
    flat = np.concatenate(tables).astype('<f4')
    assert flat.size == TABLE_FLOATS, flat.size
    flat.tofile(path)
    return flat


def load_table(model, flat):
    """Inverse of export_table (for tests and references)."""
    flat = np.asarray(flat, dtype=np.float32)
    pos = 0

    def take(shape):
        nonlocal pos
        n = int(np.prod(shape))
        t = torch.from_numpy(flat[pos:pos + n].copy()).reshape(shape)
        pos += n
        return t

    with torch.no_grad():
        for layer in model.layers:
            if isinstance(layer, nn.BatchNorm2d):
                c = layer.num_features
                layer.weight.copy_(take((c,)))
                layer.bias.copy_(take((c,)))
                layer.running_mean.copy_(take((c,)))
                layer.running_var.copy_(take((c,)))
            elif isinstance(layer, nn.GRU):
                w = [take((256, 256)) for _ in range(6)]
                b = [take((256,)) for _ in range(6)]
                layer.weight_ih_l0.copy_(torch.cat(w[:3]))
                layer.weight_hh_l0.copy_(torch.cat(w[3:]))
                layer.bias_ih_l0.copy_(torch.cat(b[:3]))
                layer.bias_hh_l0.copy_(torch.cat(b[3:]))
            else:
                layer.weight.copy_(take(tuple(layer.weight.shape)))
    assert pos == TABLE_FLOATS
