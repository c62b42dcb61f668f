export const SIDECAR_WS_URL = `ws://127.0.0.1:${__ENGINE_PORT__}/ws`;
export const SIDECAR_HTTP_BASE = `http://127.0.0.1:${__ENGINE_PORT__}`;
export const RECONNECT_DELAY_MS = 2000;
export const MAX_TRANSCRIPT_LINES = 120;
export const CAPTURE_TIMEOUT_MS = 45000;
export const MAX_SCREEN_TEXT = 300;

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
