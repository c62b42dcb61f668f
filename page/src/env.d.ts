declare const __ENGINE_PORT__: string;

declare module 'virtual:grammars' {
  import type { Syntax } from 'refractor/core';
  // the syntaxes to register, in order
  export const loaders: Record<string, () => Promise<Syntax[]>>;
  export const aliases: Record<string, string>;
}
