declare const __ENGINE_PORT__: string;

declare module 'virtual:grammars' {
  import type { Syntax } from 'refractor/core';
  export const loaders: Record<string, () => Promise<{ default: Syntax }>>;
  export const aliases: Record<string, string>;
}
