export const SIDECAR_WS_URL = `ws://127.0.0.1:${__ENGINE_PORT__}/ws`;
export const SIDECAR_HTTP_BASE = `http://127.0.0.1:${__ENGINE_PORT__}`;
export const RECONNECT_DELAY_MS = 2000;
export const MAX_TRANSCRIPT_LINES = 120;
export const CAPTURE_TIMEOUT_MS = 45000;
export const MAX_SCREEN_TEXT = 300;

// A diagram wider than its box is scaled down to the box's width, but never below this share of
// its natural size (its 14 px labels stay at about 10 px); past that the box scrolls sideways.
export const DIAGRAM_MIN_SCALE = 0.7;

export const EXPANDED_HEIGHT = 864;
export const COLLAPSED_HEIGHT = 62;

export const RESPONSE_LANGUAGES = [
  'English',
  'Indonesian',
  'Hindi',
  'Spanish',
  'Arabic',
  'Portuguese',
  'Russian',
  'German',
  'French',
  'Vietnamese',
];

export const CODING_LANGUAGES = [
  'Python',
  'JavaScript',
  'TypeScript',
  'Java',
  'C++',
  'C#',
  'Go',
  'Rust',
  'Swift',
  'Kotlin',
  'Ruby',
  'Scala',
];

export const HIGHLIGHTER_IDS: Record<string, string> = {
  Python: 'python',
  JavaScript: 'javascript',
  TypeScript: 'typescript',
  Java: 'java',
  'C++': 'cpp',
  'C#': 'csharp',
  Go: 'go',
  Rust: 'rust',
  Swift: 'swift',
  Kotlin: 'kotlin',
  Ruby: 'ruby',
  Scala: 'scala',
};

// Names that chat models write after a fence for languages the highlighter knows under another id
// (its own ids and aliases, such as "js", "py", "sh" or "yml", need no entry).
export const FENCE_NAMES: Record<string, string> = {
  'c++': 'cpp',
  cc: 'cpp',
  cxx: 'cpp',
  hpp: 'cpp',
  hh: 'cpp',
  hxx: 'cpp',
  h: 'c',
  'c#': 'csharp',
  csx: 'csharp',
  'f#': 'fsharp',
  'objective-c': 'objectivec',
  'obj-c': 'objectivec',
  'objective-c++': 'objectivec',
  golang: 'go',
  rs: 'rust',
  python3: 'python',
  python2: 'python',
  py3: 'python',
  jl: 'julia',
  ex: 'elixir',
  exs: 'elixir',
  erl: 'erlang',
  clj: 'clojure',
  cljs: 'clojure',
  cljc: 'clojure',
  edn: 'clojure',
  pl: 'perl',
  pm: 'perl',
  ml: 'ocaml',
  mjs: 'javascript',
  cjs: 'javascript',
  node: 'javascript',
  mts: 'typescript',
  cts: 'typescript',
  sbt: 'scala',
  console: 'shell-session',
  terminal: 'shell-session',
  zsh: 'bash',
  ksh: 'bash',
  bat: 'batch',
  cmd: 'batch',
  ps1: 'powershell',
  psm1: 'powershell',
  pwsh: 'powershell',
  proto: 'protobuf',
  tf: 'hcl',
  terraform: 'hcl',
  jsonc: 'json',
  jsonl: 'json',
  ndjson: 'json',
  postgresql: 'sql',
  postgres: 'sql',
  psql: 'sql',
  mysql: 'sql',
  sqlite: 'sql',
  tsql: 'sql',
  mssql: 'sql',
  htm: 'markup',
  xhtml: 'markup',
  // single-file components: markup with their script and style
  vue: 'markup',
  svelte: 'markup',
  gql: 'graphql',
  pgsql: 'sql',
  cuda: 'cpp',
  delphi: 'pascal',
  asm: 'nasm',
  x86asm: 'nasm',
  styl: 'stylus',
  make: 'makefile',
  containerfile: 'docker',
  patch: 'diff',
  apache: 'apacheconf',
};
