// Deployment values of the relay. The back end's build configuration (cmake/BuildConfig.cmake)
// carries the same values; the two must agree, and a unit test holds them together.

/** The relay's built-in host name. */
export const builtInRelayHost = 'corvane.example';

/** Former host names of the relay; addresses on them move to the built-in host. */
export const legacyRelayHosts: readonly string[] = ['gateway.morvane.example', 'apis.morvane.example'];

/** The payment shop page for top-ups. */
export const defaultPurchaseUrl = 'https://shop.corvane.example/topup';

/** Address of the desktop download page, linked from the overview in a plain browser. */
export const desktopDownloadUrl = `https://${builtInRelayHost}/download`;
