// The diagram renderer, fetched the first time a diagram shows.
import type { Mermaid } from 'mermaid';

export const MERMAID_SETTINGS = {
  startOnLoad: false,
  securityLevel: 'strict',
  theme: 'dark',
  darkMode: true,
  themeVariables: {
    darkMode: true,
    background: '#0d0d18',
    primaryColor: '#6366f1',
    primaryTextColor: '#e2e8f0',
    lineColor: '#4a4a6a',
    secondaryColor: '#1e1e2e',
    tertiaryColor: '#312e81',
    fontSize: '14px',
  },
} as const;

let renderer: Promise<Mermaid> | null = null;

function loadRenderer(): Promise<Mermaid> {
  if (!renderer) {
    renderer = import('mermaid').then(({ default: mermaid }) => {
      // The error picture the renderer would draw into the document is replaced by the
      // page's own fallback.
      mermaid.initialize({ ...MERMAID_SETTINGS, suppressErrorRendering: true });
      return mermaid;
    });
    renderer.catch(() => {
      renderer = null;
    });
  }
  return renderer;
}

export function diagramId(): string {
  return 'm-' + Math.random().toString(36).slice(2, 10);
}

export async function renderDiagram(id: string, code: string): Promise<string> {
  const mermaid = await loadRenderer();
  const { svg } = await mermaid.render(id, code);
  return svg;
}

// Form controls never stay in a picture: a file or colour input opens the desktop's dialogs, a
// select its own popup, and each takes input that a form of the answer's could send. A label
// goes too, since it could act for a control of the page's own.
const FORM_CONTROLS =
  'form, input, button, select, textarea, option, optgroup, datalist, output, fieldset, legend, label';

// The picture's markup as nodes to insert, with every form control taken out. It is parsed in a
// template, where nothing loads or runs, and inserted as parsed: markup written out and read
// again can come out as other elements than were checked.
export function diagramContent(svg: string): DocumentFragment {
  const template = document.createElement('template');
  template.innerHTML = svg;
  for (const control of template.content.querySelectorAll(FORM_CONTROLS)) control.remove();
  return template.content;
}
