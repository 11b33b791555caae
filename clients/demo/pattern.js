// The built-in pattern the demo renders: four bars of arpeggiated chords over a held bass (C, Am, F, G),
// as render notes: p pitch, s start and d length in beats, v velocity.
const chords = [
  [60, 64, 67], // C
  [57, 60, 64], // Am
  [53, 57, 60], // F
  [55, 59, 62], // G
];

export function patternNotes() {
  const notes = [];
  chords.forEach((chord, bar) => {
    const start = bar * 4;
    notes.push({ p: chord[0] - 12, s: start, d: 4, v: 90 });
    const run = [chord[0], chord[1], chord[2], chord[0] + 12, chord[2], chord[1], chord[0], chord[1]];
    run.forEach((p, i) => notes.push({ p, s: start + i * 0.5, d: 0.45, v: i % 2 ? 78 : 100 }));
  });
  return notes;
}
