import { splitSuggestion } from '../suggestion';
import { CodeBlock } from './CodeBlock';
import { DirectedText } from './DirectedText';
import { MermaidBlock } from './MermaidBlock';

export function SuggestionBody({ text, codingLanguage }: { text: string; codingLanguage: string }) {
  if (text === '') {
    return (
      <p class="suggestion-prose">
        <span class="placeholder">Waiting for context…</span>
      </p>
    );
  }
  // Blocks are identified by position, so a finished diagram or a "Copied!" label survives
  // the next frame of the same answer.
  return (
    <div class="suggestion-text">
      {splitSuggestion(text, codingLanguage).map((part, i) =>
        part.kind === 'text' ? (
          <DirectedText key={i} as="p" class="suggestion-prose" text={part.content} />
        ) : part.kind === 'code' ? (
          <CodeBlock key={i} lang={part.lang ?? 'text'} content={part.content} />
        ) : (
          <MermaidBlock key={i} code={part.content} />
        ),
      )}
    </div>
  );
}
