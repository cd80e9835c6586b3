// The translation table: language, then English key, then text.
declare module "*/messages.json" {
  const table: { ru: Record<string, string>; es: Record<string, string> };
  export default table;
}

// One language of that table as its own module (made by the build, see vite.config.ts).
declare module "virtual:messages/*" {
  const table: Record<string, string>;
  export default table;
}
