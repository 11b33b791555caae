// Draws a stereo WAV's waveform on a canvas: the peaks of the left channel above the middle line and of
// the right below it, in the accent gradient. Float results may go past full scale: such a result is
// drawn scaled to its own peak rather than cut off.
import { decodeWav } from './vellumark-bridge.js';

export function drawWaveform(canvas, wav) {
  const { channels, sampleRate } = decodeWav(wav);
  const context = canvas.getContext('2d');
  const { width, height } = canvas;
  context.clearRect(0, 0, width, height);
  const gradient = context.createLinearGradient(0, 0, width, 0);
  gradient.addColorStop(0, '#7c3aed');
  gradient.addColorStop(1, '#d946ef');
  context.fillStyle = gradient;
  const middle = height / 2;
  const frames = channels[0].length;
  const perColumn = Math.max(1, Math.floor(frames / width));
  let loudest = 1;
  for (const data of channels.slice(0, 2)) for (const x of data) loudest = Math.max(loudest, Math.abs(x));
  for (let x = 0; x < width; x++) {
    const from = Math.floor((x * frames) / width);
    for (let c = 0; c < Math.min(2, channels.length); c++) {
      let peak = 0;
      const data = channels[c];
      for (let i = from; i < Math.min(frames, from + perColumn); i++) peak = Math.max(peak, Math.abs(data[i]));
      const h = Math.max(1, (peak / loudest) * (middle - 4));
      if (c === 0) context.fillRect(x, middle - h, 1, h);
      else context.fillRect(x, middle, 1, h);
    }
  }
  context.fillStyle = '#2f3036';
  context.fillRect(0, middle, width, 1);
  return { seconds: frames / sampleRate, sampleRate };
}

export function clearWaveform(canvas) {
  canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
}
