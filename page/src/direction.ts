// The direction of a text from its letters as a whole: a line that is mostly Arabic reads right to
// left even when it opens with a product name, and an English line with one Arabic word left to
// right. The first strong letter, which dir="auto" goes by, decides only a tie.
export type Direction = 'ltr' | 'rtl';

const LETTERS = /\p{L}/gu;
// Letters of the right-to-left scripts: Hebrew, Arabic, Syriac, Thaana, N'Ko, Samaritan, Mandaic
// and their presentation forms, and the historic and African scripts of the supplementary planes.
const RTL = '[\\u0590-\\u08FF\\uFB1D-\\uFDFF\\uFE70-\\uFEFC\\u{10800}-\\u{10FFF}\\u{1E800}-\\u{1EFFF}]';
const RTL_LETTERS = new RegExp(`(?=\\p{L})${RTL}`, 'gu');
const RTL_LETTER = new RegExp(`^${RTL}$`, 'u');
const FIRST_LETTER = /\p{L}/u;

// null when the text has no letter at all.
export function textDirection(text: string): Direction | null {
  const letters = text.match(LETTERS)?.length ?? 0;
  if (letters === 0) return null;
  const rtl = text.match(RTL_LETTERS)?.length ?? 0;
  if (2 * rtl !== letters) return 2 * rtl > letters ? 'rtl' : 'ltr';
  return RTL_LETTER.test(FIRST_LETTER.exec(text)![0]) ? 'rtl' : 'ltr';
}

// The text's lines, each with its line feed, and the direction of each; a line without letters
// (blank, digits, marks) takes the direction of the whole text.
export function directedLines(text: string): { dir: Direction; lines: { text: string; dir: Direction }[] } {
  const dir = textDirection(text) ?? 'ltr';
  const lines = text.split(/(?<=\n)/).map((line) => ({ text: line, dir: textDirection(line) ?? dir }));
  return { dir, lines };
}
