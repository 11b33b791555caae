// The on-screen keyboard: two octaves of keys played with the mouse (or a finger) and with the computer
// keys A W S E D F T G Y H U J K (one octave and a note), Z and X for the octave. Calls play(pitch, on).
const computerKeys = ['KeyA', 'KeyW', 'KeyS', 'KeyE', 'KeyD', 'KeyF', 'KeyT', 'KeyG', 'KeyY', 'KeyH', 'KeyU', 'KeyJ', 'KeyK'];
const blackSteps = new Set([1, 3, 6, 8, 10]);
const names = ['C', 'C♯', 'D', 'D♯', 'E', 'F', 'F♯', 'G', 'G♯', 'A', 'A♯', 'B'];

export function noteName(pitch) { return `${names[pitch % 12].replace('♯', '#')}${Math.floor(pitch / 12) - 1}`; }

export function buildKeyboard(element, play, onOctave) {
  const first = 48; // C3
  const count = 25; // to C5
  const whites = [...Array(count).keys()].filter((i) => !blackSteps.has((first + i) % 12)).length;
  const keys = new Map();
  let white = 0;
  for (let i = 0; i < count; i++) {
    const pitch = first + i;
    const black = blackSteps.has(pitch % 12);
    const key = document.createElement('div');
    key.className = `key ${black ? 'black' : 'white'}`;
    key.dataset.pitch = String(pitch);
    const width = 100 / whites;
    key.style.left = `${(black ? white - 0.32 : white) * width}%`;
    key.style.width = `${(black ? 0.64 : 1) * width}%`;
    if (!black) white++;
    if (pitch % 12 === 0) key.innerHTML = `<span>${noteName(pitch)}</span>`;
    element.append(key);
    keys.set(pitch, key);
  }

  const held = new Map(); // what holds a pitch down: 'pointer' or a key code
  const press = (pitch, by) => {
    if (!keys.has(pitch) || held.has(pitch)) return;
    held.set(pitch, by);
    keys.get(pitch).classList.add('down');
    play(pitch, true);
  };
  const release = (pitch) => {
    if (!held.has(pitch)) return;
    held.delete(pitch);
    keys.get(pitch).classList.remove('down');
    play(pitch, false);
  };

  let pointerPitch = null;
  element.addEventListener('pointerdown', (e) => {
    const key = e.target.closest('.key');
    if (!key) return;
    element.setPointerCapture(e.pointerId);
    pointerPitch = Number(key.dataset.pitch);
    press(pointerPitch, 'pointer');
  });
  element.addEventListener('pointermove', (e) => {
    if (pointerPitch === null) return;
    const key = document.elementFromPoint(e.clientX, e.clientY)?.closest('.key');
    const pitch = key ? Number(key.dataset.pitch) : null;
    if (pitch !== pointerPitch) {
      release(pointerPitch);
      pointerPitch = pitch;
      if (pitch !== null) press(pitch, 'pointer');
    }
  });
  const pointerEnd = () => { if (pointerPitch !== null) release(pointerPitch); pointerPitch = null; };
  element.addEventListener('pointerup', pointerEnd);
  element.addEventListener('pointercancel', pointerEnd);

  let octave = 60; // the A key plays C4
  const codes = new Map(); // key code -> the pitch it started
  window.addEventListener('keydown', (e) => {
    if (e.target.closest?.('input') || e.repeat || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.code === 'KeyZ' || e.code === 'KeyX') {
      octave = Math.min(first + 12, Math.max(first, octave + (e.code === 'KeyZ' ? -12 : 12)));
      onOctave(noteName(octave));
      return;
    }
    const step = computerKeys.indexOf(e.code);
    if (step < 0) return;
    e.preventDefault();
    codes.set(e.code, octave + step);
    press(octave + step, e.code);
  });
  window.addEventListener('keyup', (e) => {
    if (!codes.has(e.code)) return;
    release(codes.get(e.code));
    codes.delete(e.code);
  });
  window.addEventListener('blur', () => { for (const pitch of [...held.keys()]) release(pitch); });

  return { releaseAll: () => { for (const pitch of [...held.keys()]) release(pitch); } };
}
