// The translation table: language, then English key, then text.
declare module "*/messages.json" {
  const table: { ru: Record<string, string>; es: Record<string, string> };
  export default table;
}
