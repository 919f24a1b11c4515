// How the page shows a file path: the home folder as "~" (as the program's own messages name
// files), and the places a line may break in it — after a "/" only, so that no name is cut at a
// hyphen or a dot.

/** The path as the user reads it: under the home folder as "~/…"; any other path as it is. */
export function shownPath(path: string, home: string | null): string {
  if (!home || !home.startsWith('/') || home.length < 2) return path;
  const folder = home.replace(/\/+$/, '');
  if (folder === '') return path;
  if (path === folder) return '~';
  return path.startsWith(`${folder}/`) ? `~${path.slice(folder.length)}` : path;
}

/**
 * The path in the pieces a line may break between: each folder with the "/" that ends it, then
 * the last name; the start ("~/" or the root "/") stays with the folder after it, so that no line
 * ends in a bare "~/". Joined again they give the path back unchanged.
 */
export function pathParts(path: string): string[] {
  const parts = path.match(/[^/]*(?:\/+|$)/g)?.filter((part) => part !== '') ?? [];
  if (parts.length > 1 && /^~?\/+$/.test(parts[0])) return [parts[0] + parts[1], ...parts.slice(2)];
  return parts;
}
