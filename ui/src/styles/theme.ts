export type Theme = 'light' | 'dark';

export const themeStorageKey = 'glenvar-theme';

/** Sets the page's theme attribute and remembers the choice. */
export function applyTheme(theme: Theme): void {
  if (typeof document === 'undefined') return;
  document.documentElement.setAttribute('data-theme', theme);
  try {
    window.localStorage.setItem(themeStorageKey, theme);
  } catch {
    // The theme still applies to this page.
  }
}

export function readStoredTheme(): Theme | null {
  try {
    const value = window.localStorage.getItem(themeStorageKey);
    return value === 'light' || value === 'dark' ? value : null;
  } catch {
    return null;
  }
}
