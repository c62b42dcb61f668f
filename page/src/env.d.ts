declare const __ENGINE_PORT__: string;

declare module 'virtual:grammars' {
  import type { Syntax } from 'refractor/core';
  // one loader per file of the highlighter's grammars, in the order they are registered
  export const files: Record<string, () => Promise<{ default: Syntax }>>;
  // the files that hold no grammar of their own
  export const extensions: string[];
  // file → the files it imports, adds to or embeds
  export const uses: Record<string, string[]>;
  export const aliases: Record<string, string>;
  // grammar → the files that add rules to it once it is registered
  export const additions: Record<string, string[]>;
}
