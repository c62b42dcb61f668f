import type { JSX } from 'preact';
import { directedLines } from '../direction';

// A paragraph of text whose every line lays out in the direction of its own letters (each line its
// own block, so it also aligns to its own start), the paragraph in that of all of them.
export function DirectedText({ as: Tag, class: cls, text }: { as: 'p' | 'pre'; class: string; text: string }): JSX.Element {
  const { dir, lines } = directedLines(text);
  return (
    <Tag class={cls} dir={dir}>
      {lines.length === 1
        ? text
        : lines.map((line, i) => (
            <span key={i} class="text-line" dir={line.dir}>
              {line.text}
            </span>
          ))}
    </Tag>
  );
}
