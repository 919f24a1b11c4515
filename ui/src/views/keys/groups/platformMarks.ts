// Small monochrome marks of the relay's upstream platforms: our own drawings, used as CSS masks so
// they take the colour of the surrounding text.

function svg(viewBox: string, body: string): string {
  const image = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${viewBox}">${body}</svg>`;
  return `data:image/svg+xml,${encodeURIComponent(image)}`;
}

/** Data URIs of the marks, by lower-case platform name ("typesafe" has none). */
export const platformMarks: Readonly<Record<string, string>> = {
  anthropic: svg('0 0 16 16', '<path d="M8 1.5 14.5 14.5h-3L8 7.4 4.5 14.5h-3z"/>'),
  openai: svg('0 0 24 24', '<path fill-rule="evenodd" d="M12 1.5 21.1 6.75v10.5L12 22.5 2.9 17.25V6.75zm0 4L6.4 8.75v6.5L12 18.5l5.6-3.25v-6.5z"/>'),
  deepseek: svg('0 0 24 24', '<path d="M2 13c3-6 8-8 13-6 2 .8 3.6 2.3 4.8 4.2L22 10l-.6 4.6-2.3-.9C17 17.5 13 19.6 8.8 18.6 5.7 17.9 3.5 15.9 2 13zm13.5-2.2a1.3 1.3 0 1 0 0 2.6 1.3 1.3 0 0 0 0-2.6z"/>'),
  kimi: svg('0 0 24 24', '<path d="M15.5 2.5A10 10 0 1 0 21.5 17 8 8 0 0 1 15.5 2.5z"/>'),
  zhipu: svg('0 0 24 24', '<circle cx="5" cy="5" r="2.5"/><circle cx="12" cy="5" r="2.5"/><circle cx="19" cy="5" r="2.5"/><circle cx="5" cy="12" r="2.5"/><circle cx="12" cy="12" r="2.5"/><circle cx="19" cy="12" r="2.5"/><circle cx="5" cy="19" r="2.5"/><circle cx="12" cy="19" r="2.5"/><circle cx="19" cy="19" r="2.5"/>'),
  minimax: svg('0 0 24 24', '<path d="M2 20V4h3.5L12 13l6.5-9H22v16h-3.5V10L12 19l-6.5-9v10z"/>'),
  gemini: svg('0 0 24 24', '<path d="M12 1c.9 5.6 5.4 10.1 11 11-5.6.9-10.1 5.4-11 11-.9-5.6-5.4-10.1-11-11C6.6 11.1 11.1 6.6 12 1z"/>'),
  grok: svg('0 0 24 24', '<path fill-rule="evenodd" d="M12 2a10 10 0 1 1 0 20 10 10 0 0 1 0-20zm0 3a7 7 0 0 0-5.6 11.2l9.8-9.8A7 7 0 0 0 12 5zm5.6 2.8-9.8 9.8A7 7 0 0 0 17.6 7.8z"/>'),
  antigravity: svg('0 0 24 24', '<path d="M12 2 20 12h-5v10H9V12H4z"/>'),
  composite: svg('0 0 24 24', '<g fill="none" stroke="black" stroke-width="2"><circle cx="7" cy="8" r="4"/><circle cx="17" cy="8" r="4"/><circle cx="12" cy="17" r="4"/><path d="M7 12v1.5M17 12v1.5M10 8h4"/></g>'),
  opencode_go: svg('0 0 24 24', '<path d="M8.5 5 10.6 7.1 5.7 12l4.9 4.9L8.5 19l-7-7zm7 0 7 7-7 7-2.1-2.1 4.9-4.9-4.9-4.9z"/>'),
  command_code: svg('0 0 700 700', '<path d="M90 160 140 110 380 350 140 590 90 540 280 350zM360 520h250v70H360z"/>'),
  cline: svg('0 0 112 112', '<path fill-rule="evenodd" d="M36 10h40a26 26 0 0 1 26 26v40a26 26 0 0 1-26 26H36a26 26 0 0 1-26-26V36a26 26 0 0 1 26-26zm4 38a8 8 0 0 0-8 8v10a8 8 0 0 0 16 0V56a8 8 0 0 0-8-8zm32 0a8 8 0 0 0-8 8v10a8 8 0 0 0 16 0V56a8 8 0 0 0-8-8z"/>'),
  video_api: svg('0 0 24 24', '<path fill-rule="evenodd" d="M5 3h14a3 3 0 0 1 3 3v12a3 3 0 0 1-3 3H5a3 3 0 0 1-3-3V6a3 3 0 0 1 3-3zm4.5 5v8l7-4z"/>'),
};
