// toneOf(samples, rate): the RMS level of mono samples and the frequency with the
// most power between 50 Hz and 4 kHz, found in 1 Hz steps around the best 10 Hz
// step. Self-contained, so that a page can run it too (its source is sent there).
export function toneOf(samples, rate) {
  let square = 0;
  for (let i = 0; i < samples.length; i++) square += samples[i] * samples[i];
  const rms = samples.length ? Math.sqrt(square / samples.length) : 0;
  // Goertzel power of one frequency.
  const power = (frequency) => {
    const k = 2 * Math.cos((2 * Math.PI * frequency) / rate);
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < samples.length; i++) {
      const s = samples[i] + k * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
  };
  const best = (from, to, step) => {
    let top = from;
    let topPower = -1;
    for (let f = from; f <= to; f += step) {
      const p = power(f);
      if (p > topPower) [top, topPower] = [f, p];
    }
    return top;
  };
  const coarse = best(50, 4000, 10);
  return { rms, frequency: best(coarse - 10, coarse + 10, 1) };
}

// amplitudeAt(samples, rate, frequency): the amplitude of the sine at `frequency`
// in mono samples, through a Hann window (so that a loud tone elsewhere leaks
// nothing measurable into it).
export function amplitudeAt(samples, rate, frequency) {
  const n = samples.length;
  let re = 0;
  let im = 0;
  let windowSum = 0;
  for (let i = 0; i < n; i++) {
    const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    const phase = (2 * Math.PI * frequency * i) / rate;
    re += w * samples[i] * Math.cos(phase);
    im -= w * samples[i] * Math.sin(phase);
    windowSum += w;
  }
  return n > 1 ? (2 * Math.hypot(re, im)) / windowSum : 0;
}
