#include "framework/core/util/random_names.h"

namespace framework::core::util::internal {

// 234 single-word names separated by single blanks.
const char* const kDefaultNames =
    "Albatross Alder Almond Amber Anchor Andesite Anemone Antares Apricot Aquila Arbor Arcturus "
    "Argon Aspen Aster Atlas Aurora Avocet Azalea Badger Balsa Bamboo Banyan Basalt Beacon Beech "
    "Bellatrix Beryl Birch Bison Bittern Blaze Bluebell Bobcat Boreal Boulder Bramble Breeze Briar "
    "Brook Bunting Buzzard Cactus Caldera Camellia Canopus Canyon Capella Cardinal Caribou Cedar "
    "Cinder Cirrus Clover Cobalt Comet Condor Copper Coral Cormorant Cosmos Cougar Coyote Crane "
    "Crater Cricket Crocus Cumulus Cypress Dahlia Daisy Delta Dingo Dolphin Dove Drift Dune Eagle "
    "Ebony Egret Elm Ember Emerald Falcon Fennel Fern Finch Fjord Flint Fox Frost Gale Garnet Gecko "
    "Geyser Ginkgo Glacier Granite Gull Harbor Hawk Hazel Heron Hickory Holly Hornet Husky Ibis Iris "
    "Ivy Jackal Jade Jasper Juniper Kestrel Kite Koala Lagoon Lark Laurel Lava Lichen Lilac Linden "
    "Lotus Lynx Magnolia Magpie Mallard Maple Marble Marlin Meadow Merlin Mesa Meteor Mica Mink "
    "Mistral Monsoon Moss Myrtle Nebula Nettle Nimbus Oak Obsidian Ocelot Olive Onyx Opal Orca "
    "Orchid Orion Osprey Otter Owl Panther Pebble Pelican Peony Petrel Pine Plover Polaris Poplar "
    "Prairie Puffin Quail Quartz Quasar Rain Raven Reed Ridge River Robin Rowan Sable Saffron Sage "
    "Salmon Sandpiper Sapphire Sequoia Shale Sierra Sirius Slate Sparrow Spruce Starling Stone "
    "Summit Swallow Swift Sycamore Tamarack Teal Tern Thistle Thrush Thunder Tide Tiger Timber Topaz "
    "Tornado Tulip Tundra Tupelo Vega Velvet Violet Vireo Walnut Warbler Willow Wren Yarrow Yew "
    "Zenith Zephyr Zinnia Acacia Beluga Chinook Drizzle Elder Fir Heath Indigo Lupine Mimosa";

}  // namespace framework::core::util::internal
